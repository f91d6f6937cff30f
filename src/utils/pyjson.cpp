/*
 * Gives JSON values the behaviour of Python built-ins: the type name Python would report,
 * truthiness, and float() and int() conversion, with error messages worded as Python words them.
 * py_type_name feeds the TypeError messages of the two converters. Binary values carrying a
 * YAML_BIGINT or YAML_TIMESTAMP subtype are reported as the Python type they were loaded from.
 * Strings are handed to the text parsers py_float_text and py_int_text, so whitespace, underscores
 * and overflow are handled there.
 */
#include "nemrak/utils/pyjson.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/text.hpp"
#include "nemrak/utils/yaml.hpp"

namespace nemrak::utils {
// Integer kinds, signed or unsigned, both report "int"; only the binary case looks past the JSON
// type, at the subtype and size.
std::string py_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "NoneType";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "int";
    case json::value_t::number_float:
      return "float";
    case json::value_t::string:
      return "str";
    case json::value_t::array:
      return "list";
    case json::value_t::object:
      return "dict";
    case json::value_t::binary: {
      const auto& bytes = v.get_binary();
      // A timestamp stored as 10 bytes is taken as a bare date, so "2020-01-31" reports "date" and
      // any longer text reports "datetime".
      if (bytes.has_subtype() && bytes.subtype() == YAML_BIGINT) return "int";
      if (bytes.has_subtype() && bytes.subtype() == YAML_TIMESTAMP) {
        return bytes.size() == 10 ? "date" : "datetime";  // isoformat() of a date is YYYY-MM-DD
      }
      return "bytes";
    }
    default:
      return "NoneType";  // discarded values never come out of a loader
  }
}

// Empty containers, empty strings, empty binaries, zero numbers, false and null are false;
// everything else is true.
bool py_truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return v.get<double>() != 0.0;  // NaN is true
    case json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case json::value_t::binary:
      return !v.get_binary().empty();
    default:
      return !v.empty();  // array, object
  }
}

// Null, arrays, objects and binaries raise TypeError, so a YAML_BIGINT binary is rejected here
// too.
double py_float(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return v.get<double>();
    case json::value_t::string:
      return py_float_text(v.get_ref<const std::string&>());
    default:
      raise<TypeError>("float() argument must be a string or a real number, not '{}'",
                       py_type_name(v));
  }
}

// Floats are truncated toward zero by trunc_to_int64, so 2.9 gives 2 and -2.9 gives -2.
std::int64_t py_int(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
      return v.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // An unsigned value such as 2^63 has no int64 form and raises OverflowError instead of
      // wrapping negative.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw OverflowError("int too large");
      return static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float:
      return trunc_to_int64(v.get<double>());
    case json::value_t::string:
      return py_int_text(v.get_ref<const std::string&>());
    default:
      raise<TypeError>(
          "int() argument must be a string, a bytes-like object or a real number, not '{}'",
          py_type_name(v));
  }
}

}  // namespace nemrak::utils
