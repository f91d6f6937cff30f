/*
 * Tests the double-to-integer conversions. trunc_to_int64 and trunc_to_int truncate toward zero,
 * clamp values outside the type's range to its limits, and raise ValueError with Python's messages
 * for non-finite input. trunc_to_int_or returns its fallback for NaN only, and round_to_int rounds
 * halves to even before clamping.
 */
#include "nemrak/utils/numeric.hpp"

#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::utils {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr int I32_MAX = std::numeric_limits<int>::max();
constexpr int I32_MIN = std::numeric_limits<int>::min();

TEST(TruncToInt, TruncatesTowardZeroAndSaturates) {
  struct Case {
    double x;
    std::int64_t as64;
    int as32;
  };
  const Case cases[] = {
      {2.9, 2, 2},
      {-2.9, -2, -2},
      {-0.5, 0, 0},
      {2147483647.9, 2147483647, I32_MAX},
      {2147483648.0, 2147483648, I32_MAX},
      {-2147483648.9, -2147483648, I32_MIN},
      {-2147483649.0, -2147483649, I32_MIN},
      {9223372036854774784.0, 9223372036854774784, I32_MAX},  // largest double below 2^63
      {9223372036854775808.0, I64_MAX, I32_MAX},
      {-9223372036854775808.0, I64_MIN, I32_MIN},
      {-1e300, I64_MIN, I32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trunc_to_int64(c.x), c.as64) << c.x;
    EXPECT_EQ(trunc_to_int(c.x), c.as32) << c.x;
  }
}

TEST(TruncToInt, NonFiniteRaisesPythonsMessages) {
  struct Case {
    double x;
    const char* message;
  };
  const Case cases[] = {{NaN, "cannot convert float NaN to integer"},
                        {INF, "cannot convert float infinity to integer"},
                        {-INF, "cannot convert float infinity to integer"}};
  for (const auto& c : cases) {
    for (int width : {32, 64}) {
      SCOPED_TRACE(testing::Message() << c.x << " to int" << width);
      // Both widths get the same message for NaN and either infinity.
      EXPECT_ERROR(width == 32 ? trunc_to_int(c.x) : trunc_to_int64(c.x), ValueError, c.message);
    }
  }
  // round_to_int raises for NaN, yet saturates for infinity, as the rounding cases show.
  EXPECT_THROW(round_to_int(NaN), ValueError);
}

TEST(TruncToIntOr, GivesTheFallbackForNaNOnly) {
  EXPECT_EQ(trunc_to_int_or(NaN, -1), -1);
  // Here infinities saturate instead of raising; only NaN takes the fallback.
  EXPECT_EQ(trunc_to_int_or(INF, -1), I32_MAX);
  EXPECT_EQ(trunc_to_int_or(-INF, -1), I32_MIN);
  EXPECT_EQ(trunc_to_int_or(-7.5, -1), -7);
}

TEST(RoundToInt, RoundsHalfToEvenThenSaturates) {
  struct Case {
    double x;
    int expected;
  };
  // Ties go to the even neighbour: 0.5 → 0, 1.5 → 2 and 2.5 → 2, while 2.5001 rounds up to 3.
  const Case cases[] = {{0.5, 0},    {1.5, 2},    {2.5, 2},       {-0.5, 0},       {-1.5, -2},
                        {2.4999, 2}, {2.5001, 3}, {3e9, I32_MAX}, {-3e9, I32_MIN}, {INF, I32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(round_to_int(c.x), c.expected) << c.x;
  // round_half_even returns a double; -2.5 goes to the even -2.
  EXPECT_EQ(round_half_even(-2.5), -2.0);
}

}  // namespace
}  // namespace nemrak::utils
