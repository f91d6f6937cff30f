/*
 * Runs a 624-word twisted generator whose state (key words, read position and a cached Gaussian)
 * can be seeded, saved and restored, and hands out per-thread generators. next_u32 regenerates the
 * whole key with twist whenever the position reaches 624, then tempers one word. random and both
 * uniform overloads build on next_u32, two words per double. np_random and std_random give each
 * thread its own generator, seeded from std::random_device on first use in that thread.
 */
#include "nemrak/utils/random.hpp"

#include <cmath>

#include "nemrak/utils/errors.hpp"

namespace nemrak::utils {
namespace {

constexpr int N = 624;
constexpr int M = 397;

// Rewrites all 624 words in place, so wrapped indices near the end read words already rewritten
// earlier in the same pass.
void twist(std::array<std::uint32_t, N>& mt) {
  constexpr std::uint32_t upper = 0x80000000u, lower = 0x7fffffffu, matrix = 0x9908b0dfu;
  for (int i = 0; i < N; ++i) {
    const std::uint32_t y = (mt[i] & upper) | (mt[(i + 1) % N] & lower);
    mt[i] = mt[(i + M) % N] ^ (y >> 1) ^ ((y & 1u) ? matrix : 0u);
  }
}

}  // namespace

// Every key word comes from std::random_device, and pos = N makes the first next_u32 twist before
// reading.
RandomState::RandomState() {
  std::random_device entropy;
  for (auto& word : state_.key) word = entropy();
  state_.key[0] |= 0x80000000u;  // never the all-zero state, which MT19937 cannot leave
  state_.pos = N;
}

RandomState::RandomState(std::int64_t seed) { this->seed(seed); }

// Seeds outside 0..2^32-1, negatives included, raise ValueError before any state changes. The
// recurrence fills words 1..623 from word 0, and the cached Gaussian is dropped so no value from
// the old stream survives.
void RandomState::seed(std::int64_t s) {
  if (s < 0 || s > 0xffffffffLL) throw ValueError("Seed must be between 0 and 2**32 - 1");
  auto& key = state_.key;
  key[0] = static_cast<std::uint32_t>(s);
  for (int i = 1; i < N; ++i)
    key[i] = 1812433253u * (key[i - 1] ^ (key[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  state_.pos = N;
  state_.has_gauss = false;
  state_.cached_gaussian = 0.0;
}

// Reads the word at pos and advances it; the shifts and masks temper that word on its way out.
std::uint32_t RandomState::next_u32() {
  if (state_.pos == N) {
    twist(state_.key);
    state_.pos = 0;
  }
  std::uint32_t y = state_.key[state_.pos++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

// a keeps 27 bits and b keeps 26, so a * 67108864 + b is a 53-bit integer, and the division maps
// it into [0, 1).
double RandomState::random() {
  const std::uint32_t a = next_u32() >> 5, b = next_u32() >> 6;
  return (a * 67108864.0 + b) / 9007199254740992.0;
}

// An infinite or NaN span raises OverflowError; lo > hi is allowed and draws downward from lo.
double RandomState::uniform(double lo, double hi) {
  const double range = hi - lo;
  if (!std::isfinite(range)) throw OverflowError("Range exceeds valid bounds");
  return lo + range * random();
}

std::vector<double> RandomState::uniform(double lo, double hi, std::size_t n) {
  const double range = hi - lo;
  if (!std::isfinite(range)) throw OverflowError("Range exceeds valid bounds");
  std::vector<double> out(n);
  for (auto& v : out) v = lo + range * random();
  return out;
}

RandomState::State RandomState::get_state() const { return state_; }

void RandomState::set_state(const State& state) {
  // A position past the key would read beyond it.
  if (state.pos < 0 || state.pos > N) throw ValueError("state position must be between 0 and 624");
  state_ = state;
}

// Each thread gets its own entropy-seeded generator on first call, so reseeding affects only the
// calling thread.
RandomState& np_random() {
  thread_local RandomState generator;
  return generator;
}

std::mt19937_64& std_random() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device entropy;
    std::seed_seq seq{entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seq);
  }();
  return generator;
}

}  // namespace nemrak::utils
