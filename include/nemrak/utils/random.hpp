#pragma once
// Random generators. np_random() is bit-compatible with NumPy's legacy
// RandomState (MT19937), one per thread; std_random() is the per-thread
// standard generator.
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace nemrak::utils {

class RandomState {
 public:
  struct State {
    std::array<std::uint32_t, 624> key{};
    int pos = 624;
    bool has_gauss = false;
    double cached_gaussian = 0.0;
  };

  RandomState();  // seeded from the system's entropy
  explicit RandomState(std::int64_t seed);

  // np.random.seed(s); ValueError "Seed must be between 0 and 2**32 - 1" outside that range.
  void seed(std::int64_t s);
  std::uint32_t next_u32();
  double random();  // [0, 1), 53 bits
  // lo + (hi - lo) * random(); OverflowError "Range exceeds valid bounds" when hi - lo is infinite.
  double uniform(double lo = 0.0, double hi = 1.0);
  std::vector<double> uniform(double lo, double hi, std::size_t n);

  State get_state() const;
  void set_state(const State& state);

 private:
  State state_;
};

RandomState& np_random();
std::mt19937_64& std_random();

}  // namespace nemrak::utils
