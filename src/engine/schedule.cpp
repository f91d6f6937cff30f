/*
 * Returns a learning-rate multiplier per step: a linear warm-up, then a cosine fall from 1 to
 * COSINE_FLOOR, then COSINE_FLOOR from total_steps on.
 */
#include "nemrak/engine/schedule.hpp"

#include <numbers>

#include <cmath>

#include "nemrak/utils/check.hpp"

namespace nemrak::engine {

std::function<double(std::int64_t)> warmup_cosine(std::int64_t warmup_steps,
                                                  std::int64_t total_steps) {
  NEMRAK_CHECK(warmup_steps >= 0, ValueError, "warmup_steps must not be negative, got {}",
               warmup_steps);
  NEMRAK_CHECK(total_steps >= 0, ValueError, "total_steps must not be negative, got {}",
               total_steps);
  return [w = warmup_steps, t = total_steps](std::int64_t step) {
    // Starting the warm-up above zero keeps the very first step from being wasted.
    if (step < w) return static_cast<double>(step + 1) / static_cast<double>(w + 1);
    if (step >= t) return COSINE_FLOOR;
    // Reached only when w ≤ step < t, so t−w is positive. At the midpoint (progress 0.5) the
    // result is COSINE_FLOOR + (1−COSINE_FLOOR)·0.5.
    const double progress = static_cast<double>(step - w) / static_cast<double>(t - w);
    return COSINE_FLOOR +
           (1.0 - COSINE_FLOOR) * 0.5 * (1.0 + std::cos(std::numbers::pi * progress));
  };
}

}  // namespace nemrak::engine
