#pragma once
// Numbers of annotation attributes and texts, read in place with Python's
// float() rules. Nearly every such number is written the plain way ("746.49",
// "-3", "12"), and those are read without allocating; anything else (spaces,
// a '+', underscores, exponents, inf/nan spellings, huge values) takes the
// complete rules of utils::parse_py_float.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "nemrak/utils/text.hpp"

namespace nemrak::data::parsers::detail {

// float(text); nullopt when Python would refuse it.
inline std::optional<double> read_float(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  p += negative;
  // Digits with at most one '.', at most 15 of them in all: the digits form an
  // integer below 2^53 and the fraction a power of ten below 2^53, both exact,
  // so one division rounds exactly as a correctly rounded reader does.
  static constexpr double POW10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::uint64_t mantissa = 0;
  int digits = 0;
  int fraction = -1;  // digits after the '.', -1 before one
  for (const char* q = p; q != end; ++q) {
    const char c = *q;
    if (c >= '0' && c <= '9') {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      ++digits;
      fraction += fraction >= 0;
    } else if (c == '.' && fraction < 0) {
      fraction = 0;
    } else {
      digits = 16;  // not plain: the general reader decides
      break;
    }
  }
  if (digits > 0 && digits <= 15) {
    const double value = static_cast<double>(mantissa) / POW10[fraction < 0 ? 0 : fraction];
    return negative ? -value : value;
  }
  // Still plain, only longer: std::from_chars reads exactly the same numbers.
  if (p != end && ((*p >= '0' && *p <= '9') || *p == '.')) {
    double value = 0.0;
    auto [last, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc() && last == end) return value;
  }
  return utils::parse_py_float(text);
}

}  // namespace nemrak::data::parsers::detail
