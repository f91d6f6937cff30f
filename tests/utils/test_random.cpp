/*
 * Checks the NumPy-compatible RandomState generator: its state after seeding and its first
 * outputs, long runs across the regeneration of its key, saving and restoring state, rejection of
 * bad seeds and ranges, and per-thread generators. Expected values are literals or come from the
 * golden random tables. seed, random, uniform and next_u32 all advance the same key and position,
 * so each test depends on the exact order of its calls.
 */
#include "nemrak/utils/random.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "golden/random_values.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::utils {
namespace {

namespace rnd = golden::random;

TEST(RandomState, SeedZeroMatchesNumPy) {
  RandomState rs(0);
  const auto state = rs.get_state();
  EXPECT_EQ(state.key[0], 0u);
  EXPECT_EQ(state.key[1], 1u);
  EXPECT_EQ(state.key[2], 1812433255u);
  // Right after seeding, the position is at the end of the 624-word key, as NumPy's state reports
  // it.
  EXPECT_EQ(state.pos, 624);
  for (double expected :
       {0.5488135039273248, 0.7151893663724195, 0.6027633760716439, 0.5448831829968969})
    EXPECT_EQ(rs.random(), expected);

  rs.seed(0);
  // Reseeding restarts the sequence. Each draw is low + (high - low) * random(), so the first one
  // is -1 + 2 * 0.5488135039273248, about 0.0976270078546495.
  EXPECT_EQ(rs.uniform(-1, 1, 3),
            (std::vector<double>{0.0976270078546495, 0.43037873274483895, 0.20552675214328775}));
  rs.seed(0);
  // The bounds may be reversed: 1.5 + (0.5 - 1.5) * 0.5488135039273248 gives 0.9511864960726752.
  EXPECT_EQ(rs.uniform(1.5, 0.5), 0.9511864960726752);
}

TEST(RandomState, LongRunsMatchNumPy) {
  RandomState rs(12345);
  for (double expected : rnd::SEED_12345_FIRST) EXPECT_EQ(rs.random(), expected);
  rs.seed(12345);
  // Each double uses two 32-bit words, so 310 draws use 620 of the 624, and the checked draws
  // straddle the point where the key is regenerated.
  for (int i = 0; i < 310; ++i) rs.random();
  for (double expected : rnd::SEED_12345_AROUND_REFILL) EXPECT_EQ(rs.random(), expected);
  // Counting from 314 accounts for the four values just checked, so 700 draws in total come before
  // the state check.
  for (int i = 314; i < 700; ++i) rs.random();
  const auto state = rs.get_state();
  EXPECT_EQ(state.pos, rnd::AFTER_700_POS);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(state.key[i], rnd::AFTER_700_KEY_HEAD[i]);
  for (double expected : rnd::AFTER_700_NEXT) EXPECT_EQ(rs.random(), expected);

  // The largest allowed seed, 2**32 - 1.
  rs.seed(4294967295);
  const auto u = rs.uniform(-3.0, 5.0, 4);
  EXPECT_EQ(
      u, std::vector<double>(std::begin(rnd::SEED_MAX_UNIFORM), std::end(rnd::SEED_MAX_UNIFORM)));
}

TEST(RandomState, StateRoundTrips) {
  RandomState a(7);
  for (int i = 0; i < 400; ++i) a.random();
  RandomState b(99);
  b.set_state(a.get_state());
  // After set_state, b must follow a word for word even though it was seeded differently. Its 700
  // words also run past at least one regeneration of the key.
  for (int i = 0; i < 700; ++i) ASSERT_EQ(a.next_u32(), b.next_u32());

  auto broken = a.get_state();
  // One past the last valid position, so set_state must reject it.
  broken.pos = 625;
  EXPECT_THROW(b.set_state(broken), ValueError);
}

TEST(RandomState, RejectsBadSeedsAndRanges) {
  RandomState rs(0);
  for (std::int64_t seed : {std::int64_t{-1}, std::int64_t{4294967296}}) {
    SCOPED_TRACE(seed);
    EXPECT_ERROR(rs.seed(seed), ValueError, "Seed must be between 0 and 2**32 - 1");
  }
  const double big = std::numeric_limits<double>::max();
  // Each pair makes the range non-finite: -max to max overflows to infinity, and an infinite or
  // NaN bound is non-finite directly. Both the scalar and the sized overload must refuse.
  for (auto [lo, hi] :
       {std::pair{-big, big}, std::pair{0.0, std::numeric_limits<double>::infinity()},
        std::pair{0.0, std::nan("")}}) {
    SCOPED_TRACE(testing::Message() << lo << " " << hi);
    EXPECT_ERROR(rs.uniform(lo, hi), OverflowError, "Range exceeds valid bounds");
    EXPECT_THROW(rs.uniform(lo, hi, 2), OverflowError);
  }
}

TEST(RandomState, GeneratorsArePerThread) {
  // A fresh RandomState(3) gives the value this thread's generator should produce next, as long as
  // nothing else has advanced it.
  np_random().seed(3);
  const double first = RandomState(3).random();
  std::thread([] { np_random().next_u32(); }).join();  // must not advance this thread's

  EXPECT_EQ(np_random().random(), first);
  EXPECT_NE(&std_random(), nullptr);
}

}  // namespace
}  // namespace nemrak::utils
