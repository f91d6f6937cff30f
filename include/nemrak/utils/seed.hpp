#pragma once
// Seeding and state capture of every random generator the system draws from: the standard
// generator (std_random()), the NumPy-compatible one (np_random()), torch's CPU generator and the
// generators of all CUDA devices. The first two are per thread: these functions act on the
// calling thread's generators only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "nemrak/utils/random.hpp"

namespace nemrak::utils {

// The captured state; the values are opaque and only go back to set_rng_state. An absent entry
// (nullopt, undefined tensor) is a missing key.
struct RngState {
  std::optional<std::string> python;            // the standard generator, in its stream text form
  std::optional<RandomState::State> numpy;      // np_random()
  at::Tensor torch;                             // the CPU generator (uint8)
  std::optional<std::vector<at::Tensor>> cuda;  // one uint8 tensor per CUDA device; none w/o CUDA

  // "python", "numpy", "torch", "cuda"
  static std::vector<std::string> keys();
};

// Seeds, in this order and each with `seed` itself: the standard generator, np_random() (its
// ValueError outside 0..2**32 - 1 leaves the later ones unseeded), torch's CPU generator and
// every CUDA generator (none without CUDA).
void seed_everything(std::int64_t seed = 0);

RngState rng_state();  // `cuda` is nullopt when CUDA is not available

// Restores the generators in key order. KeyError naming the first missing entry among "python",
// "numpy", "torch" (those before it stay restored); ValueError for a malformed entry. The CUDA
// generators are restored only when `cuda` is present and CUDA is available.
void set_rng_state(const RngState& state);

}  // namespace nemrak::utils
