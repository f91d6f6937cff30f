/*
 * Checks the Python-compatible formatting helpers: float and string repr, format specs for floats
 * and ints, round(), repr of loaded JSON values, code-point padding and tuple printing. Most cases
 * come from golden tables compared one by one. The hand-written cases cover what the tables leave
 * out: infinities and NaN, bytes that are not UTF-8, rejected specs with their exact messages, and
 * overflow in rounding.
 */
#include "nemrak/utils/pyfmt.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "expect_error.hpp"
#include "golden/py_text_values.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::utils {
namespace {

namespace g = golden::pytext;
using json = nlohmann::ordered_json;

// Compares raw bit patterns, so -0.0 and 0.0 differ and a NaN can match a NaN, which == cannot do.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ReprFloat, MatchesPython) {
  for (const auto& c : g::REPR_FLOAT) EXPECT_EQ(repr_float(c.x), c.text) << c.text;
  EXPECT_EQ(repr_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(repr_float(-std::numeric_limits<double>::infinity()), "-inf");
  // The sign of a NaN is dropped, so a negative NaN still prints as plain "nan".
  EXPECT_EQ(repr_float(-std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(ReprStr, MatchesPython) {
  for (const auto& c : g::REPR_STR) EXPECT_EQ(repr_str(c.in), c.out) << c.out;
}

TEST(ReprStr, ShowsBytesThatAreNotUtf8) {
  // Each byte that is not valid UTF-8 becomes a \xNN escape. The literal is split so that the C++
  // escape \xff does not take the following b as another hex digit.
  EXPECT_EQ(repr_str("a\xff"
                     "b\xc3"),
            "'a\\xffb\\xc3'");
}

TEST(PyFormat, FloatMatchesPython) {
  for (const auto& c : g::FORMAT)
    EXPECT_EQ(py_format(c.x, c.spec), c.text) << c.spec << " " << c.text;
}

TEST(PyFormat, IntMatchesPython) {
  for (const auto& c : g::INT_FORMAT)
    EXPECT_EQ(py_format(c.x, c.spec), c.text) << c.spec << " " << c.text;
  // A bare width pads the integer on the left with spaces.
  EXPECT_EQ(py_format(5, "3d"), "  5");
}

TEST(PyFormat, RejectsWhatPythonRejects) {
  struct Case {
    bool is_int;
    const char* spec;
    const char* message;
  };
  // Each spec is paired with the exact ValueError text Python gives: "d" is valid for int but not
  // for float, and a precision is valid for float but not for int.
  const Case cases[] = {
      {false, "d", "Unknown format code 'd' for object of type 'float'"},
      {false, ".2q", "Unknown format code 'q' for object of type 'float'"},
      {false, ".f", "Format specifier missing precision"},
      {false, ".2fx", "Invalid format specifier '.2fx' for object of type 'float'"},
      {true, ".2d", "Precision not allowed in integer format specifier"},
      {true, "q", "Unknown format code 'q' for object of type 'int'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    // The same spec goes through either the int or the double overload, chosen by is_int.
    EXPECT_ERROR(c.is_int ? py_format(1, c.spec) : py_format(1.0, c.spec), ValueError, c.message);
  }
}

TEST(PyRound, MatchesPython) {
  for (const auto& c : g::ROUND)
    EXPECT_TRUE(same_bits(py_round(c.x, c.nd), c.result))
        << c.x << " nd=" << c.nd << " got " << repr_float(py_round(c.x, c.nd));
  // NaN passes through unchanged, and an infinity stays infinite even with a negative ndigits.
  EXPECT_TRUE(std::isnan(py_round(std::nan(""), 2)));
  EXPECT_EQ(py_round(-std::numeric_limits<double>::infinity(), -3),
            -std::numeric_limits<double>::infinity());
  // Rounding 1.5e308 to the nearest 1e308 gives 2e308, which is above the largest double (about
  // 1.8e308), so the result cannot be represented.
  EXPECT_THROW(py_round(1.5e308, -308), OverflowError);
}

TEST(ReprValue, PrintsLoadedValuesAsPython) {
  const json v =
      json::parse(R"({"a": 1, "b's": [true, null, 2.5, "x"], "c": {}, "d": [], "e": -3e-7})");
  // Keys and strings use single quotes unless the text itself contains one; true and null print as
  // True and None; -3e-7 prints with Python's two-digit exponent.
  EXPECT_EQ(repr_value(v),
            R"({'a': 1, "b's": [True, None, 2.5, 'x'], 'c': {}, 'd': [], 'e': -3e-07})");
  // The largest unsigned 64-bit value prints in full, not as a negative number or a float.
  EXPECT_EQ(repr_value(json(18446744073709551615ull)), "18446744073709551615");
  // Binary values print as a Python bytes literal, with the quote and the zero byte escaped.
  EXPECT_EQ(repr_value(json::binary({'a', '\'', 0})), "b'a\\'\\x00'");
  // text_form gives str() rather than repr(): strings have no quotes, while booleans and integral
  // floats still use Python's spelling.
  EXPECT_EQ(text_form(json("it's")), "it's");
  EXPECT_EQ(text_form(json(false)), "False");
  EXPECT_EQ(text_form(json(12.0)), "12.0");
  EXPECT_EQ(list_form({"a", "it's"}), "['a', \"it's\"]");
  EXPECT_EQ(list_form({}), "[]");
}

TEST(Padding, CountsCodePoints) {
  // Each two-byte character counts once, so the 3-byte text "ét" is 2 code points and a width of 4
  // adds two spaces.
  EXPECT_EQ(code_points("\xc3\xa9t\xc3\xa9"), 3u);
  EXPECT_EQ(ljust("\xc3\xa9t", 4), "\xc3\xa9t  ");
  EXPECT_EQ(rjust("\xc3\xa9t", 4), "  \xc3\xa9t");
  // Text wider than the requested width is returned unchanged, not cut.
  EXPECT_EQ(ljust("long", 2), "long");
}

TEST(ShapeTuple, PrintsPythonTuples) {
  EXPECT_EQ(shape_tuple({2, 480, 640}), "(2, 480, 640)");
  // A one-element tuple keeps its trailing comma, as Python prints it.
  EXPECT_EQ(shape_tuple({5}), "(5,)");
  EXPECT_EQ(shape_tuple({}), "()");
}

}  // namespace
}  // namespace nemrak::utils
