#pragma once
// The draws of the benchmark-input generator. Built on the project's MT19937
// stream, whose output is fixed for a seed on every platform, so a seed names
// one input set; each group of files draws from its own stream.
#include <cmath>
#include <cstdint>
#include <numbers>

#include "nemrak/utils/random.hpp"

namespace nemrak::bench::inputs {

class Rng {
 public:
  explicit Rng(std::int64_t seed) : state_(seed) {}

  double uniform(double lo = 0.0, double hi = 1.0) { return state_.uniform(lo, hi); }

  // An integer in [lo, hi).
  int randint(int lo, int hi) {
    const auto span = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo);
    return lo + static_cast<int>(state_.next_u32() % span);
  }

  bool chance(double p) { return state_.random() < p; }

  // Box-Muller, one value per call.
  double normal(double mean, double sd) {
    const double u = 1.0 - state_.random();  // (0, 1]: the log stays finite
    const double v = state_.random();
    return mean + sd * std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
  }

  // Sizes spread evenly over the scales between lo and hi.
  double log_uniform(double lo, double hi) { return std::exp(uniform(std::log(lo), std::log(hi))); }

  // Knuth's multiplication method: fine for the small means drawn here.
  int poisson(double mean) {
    const double limit = std::exp(-mean);
    int k = 0;
    for (double p = state_.random(); p > limit; p *= state_.random()) ++k;
    return k;
  }

 private:
  utils::RandomState state_;
};

}  // namespace nemrak::bench::inputs
