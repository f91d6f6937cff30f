#pragma once
// Python's text forms, in one place: repr() of str and float, str() of values,
// format specs, round(), padding by code points.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nemrak::utils {

// repr() of a str: quote choice, backslash escapes, printable non-ASCII kept.
std::string repr_str(std::string_view s);
// repr() of a float: shortest round-trip text ("1e-05", "12.0", "1e+16", "inf", "nan").
std::string repr_float(double x);
// repr() of a JSON value as Python would print the loaded object
// (strings quoted, True/False/None, [..], {..}).
std::string repr_value(const nlohmann::ordered_json& v);
// str() of a JSON value: a string as it stands, everything else as repr_value.
std::string text_form(const nlohmann::ordered_json& v);
// A list of texts as Python prints it: ['a', 'b'].
std::string list_form(const std::vector<std::string>& items);

// format(x, spec) for the specs the system uses: ".4f", ".5f", ".2f", ".0f",
// ".6g", ".2e", "3d" (and width/precision variants of f, e, g, d).
std::string py_format(double x, std::string_view spec);
std::string py_format(std::int64_t x, std::string_view spec);
inline std::string py_format(int x, std::string_view spec) {
  return py_format(static_cast<std::int64_t>(x), spec);
}

// round(x, nd): correctly rounded decimal, ties to even on the exact binary value.
double py_round(double x, int nd);

std::size_t code_points(std::string_view s);
std::string ljust(std::string_view s, std::size_t width);  // pad right by code points
std::string rjust(std::string_view s, std::size_t width);  // pad left by code points

// A shape as a Python tuple: (2, 480, 640), (5,), ().
std::string shape_tuple(const std::vector<std::int64_t>& shape);

}  // namespace nemrak::utils
