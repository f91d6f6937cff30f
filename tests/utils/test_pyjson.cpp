/*
 * Checks the helpers that apply Python's built-in conversions to parsed JSON values: truthiness,
 * float(), int() and the type name Python would report. Each test runs a table of values through
 * one helper. It then checks the failures by exception class and, where given, by Python's exact
 * message. The type-name test also covers binary values tagged with the YAML subtypes, which stand
 * for values a JSON document cannot hold directly.
 */
#include "nemrak/utils/pyjson.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "expect_error.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/yaml.hpp"

namespace nemrak::utils {
namespace {

TEST(PyTruthy, FollowsPythonsTruthValue) {
  struct Case {
    const char* json_text;
    bool truthy;
  };
  // Only empty or zero values are false. Non-empty strings are true, even "false" and "0". -0.0 is
  // false because it equals zero. The largest uint64 is true because it is not zero.
  const Case cases[] = {{"null", false},
                        {"false", false},
                        {"true", true},
                        {"0", false},
                        {"-3", true},
                        {"0.0", false},
                        {"-0.0", false},
                        {"0.5", true},
                        {"\"\"", false},
                        {"\"false\"", true},
                        {"\"0\"", true},
                        {"[]", false},
                        {"[0]", true},
                        {"{}", false},
                        {"{\"a\": null}", true},
                        {"18446744073709551615", true}};
  for (const auto& c : cases)
    EXPECT_EQ(py_truthy(json::parse(c.json_text)), c.truthy) << c.json_text;
  // NaN is truthy because it does not compare equal to zero.
  EXPECT_TRUE(py_truthy(json(std::nan(""))));
}

TEST(PyFloat, ConvertsNumbersBooleansAndTexts) {
  struct Case {
    json value;
    double expected;
  };
  // A boolean converts to 1 or 0. Text is stripped and may contain underscores between digits, so
  // " 1_0.5 " reads as 10.5.
  const Case cases[] = {{json(true), 1.0},
                        {json(3), 3.0},
                        {json(2.5), 2.5},
                        {json(" 1_0.5 "), 10.5},
                        {json("-inf"), -INFINITY}};
  for (const auto& c : cases) EXPECT_EQ(py_float(c.value), c.expected) << c.value.dump();
  EXPECT_THROW(py_float(json("abc")), ValueError);
  // A null raises TypeError, not ValueError, because float() has no conversion for NoneType at
  // all.
  EXPECT_ERROR(py_float(json()), TypeError,
               "float() argument must be a string or a real number, not 'NoneType'");
}

TEST(PyInt, ConvertsIntegersBooleansFloatsAndTexts) {
  struct Case {
    json value;
    std::int64_t expected;
  };
  // Floats are truncated toward zero, so -2.9 gives -2, not -3.
  const Case cases[] = {{json(false), 0}, {json(-4), -4}, {json(-2.9), -2}, {json(" 12 "), 12}};
  for (const auto& c : cases) EXPECT_EQ(py_int(c.value), c.expected) << c.value.dump();
  // Text containing a decimal point is rejected, even though a float value would be truncated.
  EXPECT_THROW(py_int(json("1.5")), ValueError);
  // NaN has no integer value, so it raises ValueError rather than being truncated.
  EXPECT_THROW(py_int(json(NAN)), ValueError);
  // The largest uint64 does not fit the int64 result, so it raises instead of wrapping around.
  EXPECT_THROW(py_int(json(18446744073709551615ull)), OverflowError);
  EXPECT_ERROR(py_int(json::array()), TypeError,
               "int() argument must be a string, a bytes-like object or a real number, not 'list'");
}

TEST(PyTypeName, NamesEveryLoadedValueAsPythonWould) {
  using Bytes = json::binary_t::container_type;
  // Binary values carry a subtype: the big-integer tag reports int, and in these cases a 10-byte
  // timestamp is a date while a 19-byte one is a datetime. Untagged binary reports bytes.
  const std::pair<json, std::string> cases[] = {
      {json(nullptr), "NoneType"},
      {json(true), "bool"},
      {json(-3), "int"},
      {json(3u), "int"},
      {json(0.5), "float"},
      {json("x"), "str"},
      {json::array(), "list"},
      {json::object(), "dict"},
      {json::binary(Bytes{'1', '2'}, YAML_BIGINT), "int"},
      {json::binary(Bytes(10, '1'), YAML_TIMESTAMP), "date"},
      {json::binary(Bytes(19, '1'), YAML_TIMESTAMP), "datetime"},
      {json::binary(Bytes{'1'}), "bytes"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(py_type_name(value), name) << value.dump();
}

}  // namespace
}  // namespace nemrak::utils
