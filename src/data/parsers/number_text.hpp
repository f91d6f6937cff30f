#pragma once
// Numbers of annotation attributes and texts, read in place with Python's
// float() rules. Nearly every such number is written the plain way ("746.49",
// "-3", ".5"), read by read_plain; exponents and longer digit runs go to
// std::from_chars, which reads those the way float() does, without copying
// them. Anything else (spaces, a '+', underscores, inf/nan spellings, values
// beyond the double range) takes the complete rules of utils::parse_py_float.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "nemrak/utils/text.hpp"

namespace nemrak::data::parsers::detail {

// Powers of ten that are exact doubles, up to the most digits a plain number may have.
constexpr int MAX_PLAIN_DIGITS = 15;
constexpr std::array<double, MAX_PLAIN_DIGITS + 1> POW10 = [] {
  std::array<double, MAX_PLAIN_DIGITS + 1> out{};
  double v = 1.0;
  for (double& x : out) {
    x = v;
    v *= 10.0;
  }
  return out;
}();

// Reads the plain decimal at `p` ("746.49", "-3", "5.", ".5": an optional '-', digits with at
// most one '.', 15 digits at most) and returns where it stops, or null when no plain decimal
// starts there. Its digits make an exact double and its scale an exact power of ten, so the
// one division rounds it as float() rounds the text. The caller checks what follows it.
inline const char* read_plain(const char* p, const char* end, double& out) {
  const bool negative = p != end && *p == '-';
  p += negative;
  const char* const start = p;
  std::uint64_t mantissa = 0;
  for (; p != end && static_cast<unsigned>(*p - '0') < 10; ++p) {
    mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
  }
  std::ptrdiff_t digits = p - start;
  std::ptrdiff_t scale = 0;
  if (p != end && *p == '.') {
    const char* const fraction = ++p;
    for (; p != end && static_cast<unsigned>(*p - '0') < 10; ++p) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
    scale = p - fraction;
    digits += scale;
  }
  if (digits == 0 || digits > MAX_PLAIN_DIGITS) return nullptr;
  const double value = static_cast<double>(mantissa) / POW10[static_cast<std::size_t>(scale)];
  out = negative ? -value : value;
  return p;
}

// float(text); nullopt when Python would refuse it.
inline std::optional<double> read_float(std::string_view text) {
  const char* const end = text.data() + text.size();
  if (double value = 0.0; read_plain(text.data(), end, value) == end) return value;
  const char* p = text.data();
  if (p != end && *p == '-') ++p;
  // A digit or '.' first: from_chars takes no inf/nan spelling, no '+', no
  // space, so what it reads in full is a literal float() reads alike.
  if (p != end && ((*p >= '0' && *p <= '9') || *p == '.')) {
    double value = 0.0;
    auto [last, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc() && last == end) return value;
  }
  return utils::parse_py_float(text);
}

}  // namespace nemrak::data::parsers::detail
