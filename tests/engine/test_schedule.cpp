#include "nemrak/engine/schedule.hpp"

#include <gtest/gtest.h>

#include "expect_error.hpp"

namespace nemrak::engine {
namespace {

TEST(WarmupCosine, Values) {
  struct Case {
    std::int64_t warmup, total, step;
    double expected;
  };
  const Case cases[] = {
      {3, 13, 0, 0.25},                          // warm-up starts above zero
      {3, 13, 2, 0.75},                          //
      {3, 13, 3, 1.0},                           // full rate once warmed up
      {3, 13, 8, 0.505},                         // half-way down the cosine: F + (1 - F) / 2
      {3, 13, 13, 0.01},                         // the floor at the end
      {3, 13, 500, 0.01}, {0, 10, 0, 1.0},       // no warm-up
      {0, 10, 5, 0.505},  {5, 5, 4, 5.0 / 6.0},  // all warm-up
      {5, 5, 5, 0.01},    {8, 4, 6, 7.0 / 9.0},  // warm-up longer than the run
      {8, 4, 8, 0.01},    {0, 0, 0, 0.01},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(warmup_cosine(c.warmup, c.total)(c.step), c.expected, 1e-12)
        << c.warmup << " " << c.total << " " << c.step;
  }
}

TEST(WarmupCosine, NeverRisesAfterWarmUp) {
  const auto lr = warmup_cosine(4, 50);
  for (std::int64_t s = 4; s < 60; ++s) EXPECT_LE(lr(s + 1), lr(s)) << s;
}

TEST(WarmupCosine, RefusesNegativeCounts) {
  EXPECT_ERROR(warmup_cosine(-1, 10), ValueError, "warmup_steps must not be negative, got -1");
  EXPECT_ERROR(warmup_cosine(0, -3), ValueError, "total_steps must not be negative, got -3");
}

}  // namespace
}  // namespace nemrak::engine
