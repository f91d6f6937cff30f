#include "nemrak/utils/numeric.hpp"

#include "nemrak/utils/errors.hpp"

namespace nemrak::utils {
namespace {

// Truncates toward zero and clamps into [lo, hi]. The comparisons happen in
// double before any cast, because casting an out-of-range double is undefined.
template <class Int>
Int saturate(double t) {
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());  // -2^k, exact
  constexpr double hi_excl = -lo;                                              // 2^k, exact
  if (t >= hi_excl) return std::numeric_limits<Int>::max();
  if (t <= lo) return std::numeric_limits<Int>::min();
  return static_cast<Int>(t);
}

void require_finite(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
}

}  // namespace

std::int64_t trunc_to_int64(double x) {
  require_finite(x);
  return saturate<std::int64_t>(std::trunc(x));
}

int trunc_to_int(double x) {
  require_finite(x);
  return saturate<int>(std::trunc(x));
}

int trunc_to_int_or(double x, int nan_value) {
  if (std::isnan(x)) return nan_value;
  return saturate<int>(std::trunc(x));
}

int round_to_int(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  return saturate<int>(round_half_even(x));
}

}  // namespace nemrak::utils
