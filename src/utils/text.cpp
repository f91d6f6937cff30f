#include "nemrak/utils/text.hpp"

#include <charconv>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/pyfmt.hpp"

namespace nemrak::utils {
namespace {

// str.isspace() counts the separators \x1c-\x1f as whitespace; float() and
// int() do not skip them (they only treat non-ASCII spaces like str.isspace).
enum class Spaces { strip, number };

bool ascii_space(unsigned char c, Spaces set) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (set == Spaces::strip && c >= 0x1c && c <= 0x1f);
}

// Byte length of the whitespace character that starts at s[i], 0 when the
// character there is not whitespace (UTF-8 encoded).
std::size_t space_at(std::string_view s, std::size_t i, Spaces set) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  if (ascii_space(b(0), set)) return 1;
  if (left >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left < 3) return 0;
  const unsigned c0 = b(0), c1 = b(1), c2 = b(2);
  if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && c1 == 0x80 &&
      ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;                                            // U+2000..200A, 2028, 2029, 202F
  if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the whitespace character that ends s, 0 when there is none.
std::size_t space_before_end(std::string_view s, Spaces set) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (space_at(s, s.size() - len, set) == len) return len;
  return 0;
}

std::string_view strip_view(std::string_view s, Spaces set = Spaces::strip) {
  while (!s.empty()) {
    const std::size_t n = space_at(s, 0, set);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = space_before_end(s, set);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Python's digitpart: digit (["_"] digit)*. Appends the digits to `out` and
// returns the position after the run (`i` itself when no digit starts there);
// a misplaced underscore ends the run, so the caller sees unparsed input.
std::size_t digit_part(std::string_view s, std::size_t i, std::string& out) {
  const std::size_t start = i;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i > start && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

bool iequals(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_b[i]) return false;
  }
  return true;
}

}  // namespace

std::string py_strip(std::string_view s) { return std::string(strip_view(s)); }

std::string py_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // u_strFromUTF8 rejects what UnicodeString::fromUTF8 would silently replace.
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) status = U_ZERO_ERROR;
  NEMRAK_CHECK(!U_FAILURE(status), ValueError, "text is not valid UTF-8: {}", repr_str(s));
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string norm_key(std::string_view s) { return py_lower(strip_view(s)); }

std::optional<double> parse_py_float(std::string_view text) {
  std::string_view s = strip_view(text, Spaces::number);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, "inf") || iequals(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (iequals(s, "nan"))
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();

  // Validate Python's grammar while gathering the literal without underscores:
  // clean = [-] int_digits [. frac_digits] [e [sign] exp_digits]
  std::string clean;
  clean.reserve(s.size() + 1);
  if (negative) clean += '-';
  const std::size_t int_begin = clean.size();
  std::size_t i = digit_part(s, 0, clean);
  const std::size_t int_end = clean.size();
  std::size_t frac_begin = int_end, frac_end = int_end;
  if (i < s.size() && s[i] == '.') {
    clean += '.';
    frac_begin = clean.size();
    i = digit_part(s, i + 1, clean);
    frac_end = clean.size();
  }
  if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += 'e';
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) clean += s[j++];
    const std::size_t exp_begin = clean.size();
    i = digit_part(s, j, clean);
    if (i == j) return std::nullopt;
    // Capped: any exponent this large already decides between inf and zero.
    for (std::size_t d = exp_begin; d < clean.size() && exponent < 1'000'000'000'000; ++d)
      exponent = exponent * 10 + (clean[d] - '0');
    if (clean[exp_begin - 1] == '-') exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Either overflow (Python gives inf) or underflow to zero; the decimal
    // position of the first significant digit tells which.
    long position = 0;  // the value is about 10^(position + exponent - 1)
    std::size_t k = int_begin;
    while (k < int_end && clean[k] == '0') ++k;
    if (k < int_end) {
      position = static_cast<long>(int_end - k);
    } else {
      k = frac_begin;
      while (k < frac_end && clean[k] == '0') ++k;
      position = -static_cast<long>(k - frac_begin);
    }
    const double magnitude =
        position + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc() || end != clean.data() + clean.size()) return std::nullopt;
  return value;
}

double py_float_text(std::string_view s) {
  if (auto v = parse_py_float(s)) return *v;
  raise<ValueError>("could not convert string to float: {}", repr_str(s));
}

float py_float32_text(std::string_view s) { return static_cast<float>(py_float_text(s)); }

std::optional<std::int64_t> parse_py_int(std::string_view text) {
  std::string_view s = strip_view(text, Spaces::number);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string digits;
  if (s.empty() || digit_part(s, 0, digits) != s.size()) return std::nullopt;
  // Accumulate toward the negative side, which holds one more value than the positive.
  std::int64_t value = 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    const int d = c - '0';
    if (value < (min + d) / 10) throw OverflowError("int too large");
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == min) throw OverflowError("int too large");
    value = -value;
  }
  return value;
}

std::int64_t py_int_text(std::string_view s) {
  if (auto v = parse_py_int(s)) return *v;
  raise<ValueError>("invalid literal for int() with base 10: {}", repr_str(s));
}

}  // namespace nemrak::utils
