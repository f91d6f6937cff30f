#pragma once
// Float-to-int conversions without undefined behaviour, and NumPy-style rounding.
#include <cmath>
#include <cstdint>
#include <limits>

namespace nemrak::utils {

// int(x) for a double: truncation toward zero; ValueError on NaN or infinity;
// values beyond the target type saturate.
std::int64_t trunc_to_int64(double x);
int trunc_to_int(double x);

// The same without the error: NaN gives `nan_value`, infinities saturate.
int trunc_to_int_or(double x, int nan_value);

// np.round / Python round() to an integer value: half to even.
inline double round_half_even(double x) { return std::nearbyint(x); }
// Round half to even, then saturate into int32 (NaN raises ValueError).
int round_to_int(double x);

// Strict weak order "higher score first, NaN after every number": the
// comparator for every sort by falling score (comparing NaN directly would be
// undefined behaviour in std::sort).
inline bool falls_before(double a, double b) {
  if (std::isnan(b)) return !std::isnan(a);
  return a > b;
}

// NumPy's element-wise minimum/maximum: a NaN on either side is the result
// (std::min/std::max would drop it).
inline double np_minimum(double a, double b) { return a <= b || std::isnan(a) ? a : b; }
inline double np_maximum(double a, double b) { return a >= b || std::isnan(a) ? a : b; }

}  // namespace nemrak::utils
