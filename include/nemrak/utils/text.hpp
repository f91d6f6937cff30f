#pragma once
// Text input rules: Python's str.strip(), Unicode full lower-casing, float()
// and int() of a text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nemrak::utils {

// str.strip() with Python's whitespace set (ASCII and Unicode spaces, \x1c-\x1f).
std::string py_strip(std::string_view s);
// Full Unicode lower-casing in the root locale (ICU); invalid UTF-8 raises ValueError.
std::string py_lower(std::string_view s);
// Label key: py_lower(py_strip(s)).
std::string norm_key(std::string_view s);

// float(text): optional sign, digits with optional fraction or a leading dot,
// optional exponent, inf/infinity/nan in any case, surrounding whitespace.
// nullopt when the text is not a float literal.
std::optional<double> parse_py_float(std::string_view s);
// As parse_py_float, raising ValueError "could not convert string to float: {s!r}".
double py_float_text(std::string_view s);
// float(text) rounded once to float32.
float py_float32_text(std::string_view s);

// int(text): optional sign, digits, surrounding whitespace. nullopt when not an
// integer literal; OverflowError beyond int64.
std::optional<std::int64_t> parse_py_int(std::string_view s);
// As parse_py_int, raising ValueError "invalid literal for int() with base 10: {s!r}".
std::int64_t py_int_text(std::string_view s);

}  // namespace nemrak::utils
