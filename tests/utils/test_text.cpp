/*
 * Checks the Python-compatible text helpers: stripping with Python's whitespace set, full Unicode
 * lower-casing, key normalisation, and float and int parsing with Python's grammar and error
 * messages. Grammar cases come from golden tables that mark each text as accepted or rejected,
 * with its value. The hand-written cases cover invalid UTF-8, int64 overflow and the
 * double-then-float32 rounding.
 */
#include "nemrak/utils/text.hpp"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "golden/py_text_values.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::utils {
namespace {

namespace g = golden::pytext;

TEST(PyStrip, UsesPythonsWhitespaceSet) {
  for (const auto& c : g::STRIP) EXPECT_EQ(py_strip(c.in), c.out) << c.out;
}

TEST(PyLower, IsFullUnicodeLowerCasing) {
  for (const auto& c : g::LOWER) EXPECT_EQ(py_lower(c.in), c.out) << c.in;
}

TEST(PyLower, RejectsInvalidUtf8) {
  // Each string breaks UTF-8 in a different way, and py_lower must throw rather than pass the
  // bytes through.
  for (const char* bad : {"A\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"})
    EXPECT_THROW(py_lower(bad), ValueError) << bad;
}

TEST(NormKey, StripsThenLowers) {
  // Stripping runs first with Python's full whitespace set, so the leading non-ASCII sequence and
  // the trailing tab go. Lowering then changes the ASCII capitals and leaves the two-byte
  // character as it is.
  EXPECT_EQ(norm_key("\xe3\x80\x80 Stra\xc3\x9f"
                     "E\t"),
            "stra\xc3\x9f"
            "e");
}

TEST(PyFloatText, AcceptsPythonsGrammar) {
  for (const auto& c : g::FLOAT_TEXT) {
    const auto v = parse_py_float(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << "'" << c.text << "'";
    if (!c.ok) continue;
    // NaN never equals itself, so it is checked by kind. Every other value must match bit for bit,
    // which also tells -0.0 from 0.0.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(*v)) << c.text;
    } else {
      EXPECT_EQ(std::memcmp(&*v, &c.value, sizeof(double)), 0) << c.text << " -> " << *v;
    }
  }
}

TEST(PyFloatText, RaisesWithPythonsMessage) {
  // The message quotes the input as Python's repr does: a text containing a single quote is shown
  // in double quotes, with its spaces kept.
  EXPECT_ERROR(py_float_text(" it's "), ValueError,
               "could not convert string to float: \" it's \"");
  EXPECT_EQ(py_float_text("2.5"), 2.5);
}

TEST(PyFloat32Text, RoundsOnceFromTheDouble) {
  // Just above the midpoint between 1 and the next float32: the double is the
  // midpoint itself, which then rounds to even (1.0), as np.float32(float(text))
  // does; rounding the text straight to float32 would give the upper neighbour.
  EXPECT_EQ(py_float32_text("1.000000059604644775390625000001"), 1.0f);
  EXPECT_EQ(py_float32_text("0.1"), 0.1f);
  // A value beyond the float32 range becomes infinity rather than raising.
  EXPECT_EQ(py_float32_text("1e40"), std::numeric_limits<float>::infinity());
}

TEST(PyIntText, AcceptsPythonsGrammar) {
  for (const auto& c : g::INT_TEXT) {
    const auto v = parse_py_int(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
}

TEST(PyIntText, BeyondInt64IsAnOverflow) {
  // One past the int64 maximum, one below its minimum, and far beyond: each must overflow rather
  // than wrap.
  for (const char* text :
       {"9223372036854775808", "-9223372036854775809", "99999999999999999999999"}) {
    SCOPED_TRACE(testing::Message() << text);
    // parse_py_int returns an empty optional for bad syntax, but throws for a well-formed number
    // that does not fit.
    EXPECT_ERROR(parse_py_int(text), OverflowError, "int too large");
  }
}

TEST(PyIntText, RaisesWithPythonsMessage) {
  EXPECT_ERROR(py_int_text("1.5"), ValueError, "invalid literal for int() with base 10: '1.5'");
}

}  // namespace
}  // namespace nemrak::utils
