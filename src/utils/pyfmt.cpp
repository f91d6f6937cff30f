/*
 * Produces Python-style text: repr forms of strings, floats and JSON values, format specs for
 * doubles and int64, round() to any digit count, and padding measured in UTF-8 code points.
 * parse_spec() turns a spec into a Spec, the numeric formatters build an unsigned body, and
 * finish() adds the sign and padding. Float digits come from std::to_chars for shortest round-trip
 * text and from snprintf for fixed precision, whose exact rounding py_round() also relies on.
 */
#include "nemrak/utils/pyfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <unicode/uchar.h>
#include <nlohmann/json.hpp>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/utf8.hpp"

namespace nemrak::utils {
namespace {

// str.isprintable() for one code point: everything except the "Other" and
// "Separator" categories, the ASCII space excepted.
bool printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  char buf[16];
  // Writes lowercase hex, zero-padded to digits; the 16-byte buffer fits a two-character prefix
  // and eight digits.
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

// Appends the decimal text of an integer.
void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Shortest round-trip digits of a finite, nonzero |x| and its decimal exponent:
// |x| = d.ddd × 10^exponent.
struct Shortest {
  std::string digits;
  int exponent = 0;
};

Shortest shortest_digits(double x) {
  char buf[32];
  const auto end =
      std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific).ptr;
  Shortest out;
  const char* p = buf;
  for (; p != end && *p != 'e'; ++p)
    if (*p != '.') out.digits += *p;
  // from_chars rejects a leading '+', so it is skipped; a '-' stays, so 'e-04' gives -4.
  std::from_chars(p + (*(p + 1) == '+' ? 2 : 1), end, out.exponent);
  return out;
}

// A parsed format spec: [[fill]align][sign][0][width][.precision][type].
struct Spec {
  char fill = ' ';
  char align = '\0';
  char sign = '-';
  int width = 0;
  int precision = -1;
  char type = '\0';
};

Spec parse_spec(std::string_view spec, const char* type_name) {
  const auto invalid = [&] {
    return ValueError(
        fmt::format("Invalid format specifier '{}' for object of type '{}'", spec, type_name));
  };
  const auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  Spec s;
  std::size_t i = 0;
  bool explicit_fill = false;
  // A first character counts as fill only when the second is an alignment, so '*<8' pads with '*'
  // while '<8' pads with spaces.
  if (spec.size() >= 2 && is_align(spec[1])) {
    s.fill = spec[0];
    s.align = spec[1];
    explicit_fill = true;
    i = 2;
  } else if (!spec.empty() && is_align(spec[0])) {
    s.align = spec[0];
    i = 1;
  }
  if (i < spec.size() && (spec[i] == '+' || spec[i] == '-' || spec[i] == ' ')) s.sign = spec[i++];
  if (i < spec.size() && spec[i] == '0') {  // zero padding, sign-aware unless aligned otherwise
    if (!explicit_fill) s.fill = '0';
    if (s.align == '\0') s.align = '=';
    ++i;
  }
  const auto read_int = [&](int& v) {
    const auto [p, ec] = std::from_chars(spec.data() + i, spec.data() + spec.size(), v);
    if (ec != std::errc()) return false;
    i = static_cast<std::size_t>(p - spec.data());
    return true;
  };
  // The width must be digits; a digit run too long for int makes from_chars fail, and the spec is
  // invalid.
  if (i < spec.size() && spec[i] >= '0' && spec[i] <= '9' && !read_int(s.width)) throw invalid();
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    if (!read_int(s.precision)) throw ValueError("Format specifier missing precision");
  }
  if (i < spec.size()) s.type = spec[i++];
  // Any character after the single type character makes the spec invalid: '>10.2f' gives align
  // '>', width 10, precision 2 and type 'f', while '10.2ff' throws.
  if (i != spec.size()) throw invalid();
  return s;
}

// Sign, then padding to the width: '=' pads between the sign and the digits.
std::string finish(const Spec& spec, bool negative, std::string body) {
  std::string sign = negative ? "-" : spec.sign == '+' ? "+" : spec.sign == ' ' ? " " : "";
  const std::size_t len = sign.size() + code_points(body);
  if (len >= static_cast<std::size_t>(spec.width)) return sign + body;
  const std::size_t pad = spec.width - len;
  switch (spec.align) {
    case '<':
      return sign + body + std::string(pad, spec.fill);
    case '^':
      // Centering puts the odd pad on the right: width 8 around 'abc' pads 2 on the left and 3 on
      // the right.
      return std::string(pad / 2, spec.fill) + sign + body + std::string(pad - pad / 2, spec.fill);
    case '=':
      // With width 6 and fill '0', a negative body '1.5' gives '-001.5'.
      return sign + std::string(pad, spec.fill) + body;
    default:
      return std::string(pad, spec.fill) + sign + body;
  }
}

[[noreturn]] void unknown_code(char type, const char* type_name) {
  raise<ValueError>("Unknown format code '{}' for object of type '{}'", type, type_name);
}

// Python's round() to a negative number of digits: ties to even at 10^k on
// the exact value of x. Integral doubles print exactly with "%.0f"; the
// fraction only decides ties.
double round_tens(double x, int k) {
  const double whole = std::trunc(std::fabs(x));
  const bool has_fraction = whole != std::fabs(x);
  char buf[320];
  const int size = std::snprintf(buf, sizeof buf, "%.0f", whole);
  // Fewer integer digits than k means |x| < 10^(k-1), less than half of 10^k, so the result is
  // zero with x's sign.
  if (size < k) return std::copysign(0.0, x);
  const std::string text = "0" + std::string(buf, static_cast<std::size_t>(size));  // room to carry
  // keep holds the digits above 10^k, and rest holds the k digits that are dropped.
  std::string keep = text.substr(0, text.size() - k);
  const std::string_view rest = std::string_view(text).substr(text.size() - k);
  bool up = rest[0] > '5';
  if (rest[0] == '5') {
    const bool above_half =
        has_fraction || rest.find_first_not_of('0', 1) != std::string_view::npos;
    // An exact half, with no fraction and only zeros after the 5, rounds to an even kept digit:
    // 1500 with k 3 gives 2000, and 500 gives 0.
    up = above_half || (keep.back() - '0') % 2 == 1;
  }
  if (up) {
    std::size_t i = keep.size();
    while (keep[i - 1] == '9') keep[--i] = '0';
    ++keep[i - 1];
  }
  // Appending e<k> lets strtod scale the kept digits back up; a result beyond the double range
  // comes back infinite.
  keep += "e" + std::to_string(k);
  return std::copysign(std::strtod(keep.c_str(), nullptr), x);
}

}  // namespace

std::string repr_str(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only for text with single quotes and no double quotes, so it's
  // becomes "it's". Text with both kinds keeps single quotes and escapes them.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  utils::for_each_code_point(s, [&](std::int32_t c, std::size_t start, std::size_t end) {
    if (c < 0) {  // a byte that is not UTF-8: show it, as bytes would be shown
      append_hex(out, "\\x", static_cast<unsigned char>(s[start]), 2);
    } else if (c == quote || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      append_hex(out, "\\x", c, 2);
    } else if (c < 0x7f || printable(c)) {
      out.append(s.data() + start, end - start);
    } else if (c <= 0xff) {
      append_hex(out, "\\x", c, 2);
    } else if (c <= 0xffff) {
      append_hex(out, "\\u", c, 4);
    } else {
      append_hex(out, "\\U", c, 8);
    }
  });
  out += quote;
  return out;
}

std::string repr_float(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string out = std::signbit(x) ? "-" : "";
  // Zero keeps its sign, so -0.0 prints as '-0.0'.
  if (x == 0.0) return out + "0.0";
  const auto [digits, e] = shortest_digits(x);
  const int n = static_cast<int>(digits.size());
  // Uses scientific form below 1e-4 and from 1e16 up, with at least two exponent digits: 1e16
  // prints '1e+16' and 1.5e-5 prints '1.5e-05'.
  if (e < -4 || e >= 16) {
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    char buf[16];
    std::snprintf(buf, sizeof buf, "e%c%02d", e < 0 ? '-' : '+', std::abs(e));
    return out + buf;
  }
  // For 0.001 the digits are '1' and the exponent is -3, giving '0.' plus two zeros plus '1'.
  if (e < 0) return out + "0." + std::string(-e - 1, '0') + digits;
  // When every digit falls before the point, zeros fill the rest: 1200.0 with digits '12' and
  // exponent 3 gives '1200.0'. Otherwise 12.5 splits '125' after e + 1 = 2 digits.
  if (n <= e + 1) return out + digits + std::string(e + 1 - n, '0') + ".0";
  return out + digits.substr(0, e + 1) + "." + digits.substr(e + 1);
}

std::string repr_value(const nlohmann::ordered_json& v) {
  using value_t = nlohmann::ordered_json::value_t;
  std::string out;
  switch (v.type()) {
    case value_t::null:
      return "None";
    case value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case value_t::number_integer:
      append_int(out, v.get<std::int64_t>());
      return out;
    case value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case value_t::number_float:
      return repr_float(v.get<double>());
    case value_t::string:
      return repr_str(v.get_ref<const std::string&>());
    case value_t::array:
      out = "[";
      for (const auto& item : v) {
        if (out.size() > 1) out += ", ";
        out += repr_value(item);
      }
      return out + "]";
    case value_t::object:
      out = "{";
      for (const auto& [key, item] : v.items()) {
        if (out.size() > 1) out += ", ";
        out += repr_str(key) + ": " + repr_value(item);
      }
      return out + "}";
    default: {  // binary: Python's bytes form
      out = "b'";
      for (const auto byte : v.get_binary()) {
        if (byte == '\'' || byte == '\\') {
          out += '\\';
          out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
          out += static_cast<char>(byte);
        } else {
          append_hex(out, "\\x", byte, 2);
        }
      }
      return out + "'";
    }
  }
}

std::string text_form(const nlohmann::ordered_json& v) {
  return v.is_string() ? v.get<std::string>() : repr_value(v);
}

std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += repr_str(items[i]);
  }
  return out + "]";
}

std::string py_format(double x, std::string_view spec_text) {
  const Spec spec = parse_spec(spec_text, "float");
  char type = spec.type;
  if (type == '\0') {
    // Without a type only fill, align, sign and width apply: a precision is rejected, and the
    // digits are the repr form.
    NEMRAK_CHECK(spec.precision < 0, ValueError,
                 "Invalid format specifier '{}' for object of type 'float'", spec_text);
    // The sign is passed separately so that '=' padding can go between it and the digits; -0.0
    // counts as negative.
    return finish(spec, std::signbit(x) && !std::isnan(x), repr_float(std::fabs(x)));
  }
  const bool percent = type == '%';
  if (percent) {
    type = 'f';
    // '%' formats x × 100 as fixed-point and then appends a percent sign: '.1%' on 0.256 gives
    // '25.6%'.
    x *= 100.0;
  }
  if (std::string_view("eEfFgG").find(type) == std::string_view::npos)
    unknown_code(spec.type, "float");
  const bool upper = type == 'E' || type == 'F' || type == 'G';
  std::string body;
  if (std::isnan(x)) {
    body = upper ? "NAN" : "nan";  // NaN never shows a sign
  } else if (std::isinf(x)) {
    body = upper ? "INF" : "inf";
  } else {
    // Builds '%.*e', '%.*f' and so on, passing the precision as an argument with 6 as the default.
    const char format[] = {'%', '.', '*', type, '\0'};
    const int precision = spec.precision < 0 ? 6 : spec.precision;
    char small[64];
    const int size = std::snprintf(small, sizeof small, format, precision, std::fabs(x));
    // snprintf returns the full length even when it truncates, so a longer result is printed again
    // into a buffer of that length plus the terminator, which is then dropped.
    if (size < static_cast<int>(sizeof small)) {
      body.assign(small, static_cast<std::size_t>(size));
    } else {
      body.resize(static_cast<std::size_t>(size) + 1);
      std::snprintf(body.data(), body.size(), format, precision, std::fabs(x));
      body.pop_back();
    }
  }
  if (percent) body += '%';
  return finish(spec, std::signbit(x) && !std::isnan(x), std::move(body));
}

std::string py_format(std::int64_t x, std::string_view spec_text) {
  const Spec spec = parse_spec(spec_text, "int");
  if (spec.type != '\0' && spec.type != 'd') {
    if (std::string_view("eEfFgG%").find(spec.type) == std::string_view::npos)
      unknown_code(spec.type, "int");
    return py_format(static_cast<double>(x), spec_text);
  }
  if (spec.precision >= 0) throw ValueError("Precision not allowed in integer format specifier");
  std::string body;
  append_int(body, x);
  // The minus is stripped so that finish() can place it: -42 with '+06' gives '-00042'.
  if (x < 0) body.erase(0, 1);
  return finish(spec, x < 0, std::move(body));
}

double py_round(double x, int nd) {
  // Non-finite values and zeros of either sign come back unchanged.
  if (!std::isfinite(x) || x == 0.0) return x;
  if (nd > 323) return x;  // as Python: no double has significant digits that far out
  if (nd < 0) {
    // A digit count below -330 is clamped to 330. A finite double has at most 309 integer digits,
    // so both give a signed zero.
    const double r = round_tens(x, nd < -330 ? 330 : -nd);
    if (std::isinf(r)) throw OverflowError("rounded value too large to represent");
    return r;
  }
  // glibc prints the exact binary value correctly rounded (ties to even), so
  // printing and reading back is round() on the exact value.
  char small[64];
  // py_round(2.675, 2) gives 2.67 because the stored binary value lies just below 2.675.
  const int size = std::snprintf(small, sizeof small, "%.*f", nd, x);
  if (size < static_cast<int>(sizeof small)) return std::strtod(small, nullptr);
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", nd, x);
  return std::strtod(text.c_str(), nullptr);
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte character
  // counts once.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string ljust(std::string_view s, std::size_t width) {
  const std::size_t n = code_points(s);
  std::string out(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string rjust(std::string_view s, std::size_t width) {
  const std::size_t n = code_points(s);
  return n < width ? std::string(width - n, ' ') + std::string(s) : std::string(s);
}

std::string shape_tuple(const std::vector<std::int64_t>& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    append_int(out, shape[i]);
  }
  // A single dimension gets a trailing comma, as in (3,), and an empty shape gives ().
  return out + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace nemrak::utils
