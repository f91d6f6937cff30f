#pragma once
// Python's truth value and float()/int() conversions of loaded JSON/YAML values.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nemrak::utils {

using json = nlohmann::ordered_json;

// bool(x): null, false, 0, 0.0, "", [] and {} are false; any other value,
// including the text "false", is true.
bool py_truthy(const json& v);
// float(x): numbers and booleans; texts through float() of a text (ValueError);
// anything else TypeError.
double py_float(const json& v);
// int(x): integers and booleans; floats truncated (ValueError on nan/inf);
// texts through int() of a text (ValueError); anything else TypeError.
std::int64_t py_int(const json& v);

// type(x).__name__ of a loaded value, for TypeError messages: "NoneType", "bool",
// "int", "float", "str", "list", "dict"; a loaded big integer is "int", a
// timestamp "date" or "datetime".
std::string py_type_name(const json& v);

}  // namespace nemrak::utils
