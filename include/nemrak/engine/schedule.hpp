#pragma once
// Learning-rate schedule: multipliers of the base rate by optimiser step.
#include <cstdint>
#include <functional>

namespace nemrak::engine {

// The multiplier never falls below this share of the base rate.
inline constexpr double COSINE_FLOOR = 0.01;

// Linear warm-up, then cosine decay to COSINE_FLOOR, over optimiser steps s = 0, 1, ...:
//   s < W:       (s + 1) / (W + 1)                       rising evenly towards 1;
//   W <= s < T:  F + (1 - F) * (1 + cos(pi * (s - W) / (T - W))) / 2;
//   s >= T:      F   (also every step after the warm-up when T <= W);
// with W = warmup_steps, T = total_steps, F = COSINE_FLOOR. ValueError for a negative count.
std::function<double(std::int64_t)> warmup_cosine(std::int64_t warmup_steps,
                                                  std::int64_t total_steps);

}  // namespace nemrak::engine
