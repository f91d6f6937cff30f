/*
 * Checks seed_everything and the saving and restoring of generator state across the standard
 * 64-bit generator, the NumPy-style generator and torch's generator. Draws::take samples each of
 * them in a fixed order, so two runs can be compared directly. rng_state captures every generator
 * into one RngState. set_rng_state restores it entry by entry, and the tests show that earlier
 * entries are already restored when a later one fails. These generators keep shared state, so each
 * test seeds or saves before it draws.
 */
#include "nemrak/utils/seed.hpp"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <torch/torch.h>

#include "expect_error.hpp"

namespace nemrak::utils {
namespace {

// A few numbers from each generator, in a fixed order.
struct Draws {
  std::vector<std::uint64_t> std_draws;
  std::vector<double> np_draws;
  at::Tensor torch_draws;

  // Takes three values from the standard generator, then three from the NumPy one, then three from
  // torch, so generators in the same states give equal Draws.
  static Draws take() {
    Draws d;
    for (int i = 0; i < 3; ++i) d.std_draws.push_back(std_random()());
    for (int i = 0; i < 3; ++i) d.np_draws.push_back(np_random().random());
    d.torch_draws = torch::rand({3});
    return d;
  }
};

void expect_same(const Draws& a, const Draws& b) {
  EXPECT_EQ(a.std_draws, b.std_draws);
  EXPECT_EQ(a.np_draws, b.np_draws);
  // Tensors are compared with at::equal, which requires the same shape and every element equal.
  EXPECT_TRUE(at::equal(a.torch_draws, b.torch_draws));
}

TEST(SeedEverything, SameSeedSameDrawsFromEveryGenerator) {
  seed_everything(1234);
  const Draws first = Draws::take();
  seed_everything(1234);
  expect_same(first, Draws::take());
  seed_everything(1235);
  const Draws other = Draws::take();
  // A neighbouring seed must change every generator, showing that each one is seeded from the
  // argument.
  EXPECT_NE(first.std_draws, other.std_draws);
  EXPECT_NE(first.np_draws, other.np_draws);
  EXPECT_FALSE(at::equal(first.torch_draws, other.torch_draws));
}

TEST(SeedEverything, DefaultSeedIsZeroAndPassedUnchanged) {
  seed_everything();
  const Draws d = Draws::take();
  // The default seed of 0 reaches the standard generator unchanged, so its first output equals
  // that of a fresh mt19937_64 seeded with 0.
  EXPECT_EQ(d.std_draws.front(), std::mt19937_64(0)());
  EXPECT_EQ(d.np_draws.front(), 0.5488135039273248);          // NumPy after seed(0)
  EXPECT_NEAR(d.torch_draws[0].item<float>(), 0.4963, 1e-4);  // torch after manual_seed(0)
}

TEST(SeedEverything, RejectedSeedFailsAfterTheStandardGenerator) {
  // -1 is outside the NumPy seed range, so seed_everything throws, but only after the standard
  // generator has been seeded.
  EXPECT_ERROR(seed_everything(-1), ValueError, "Seed must be between 0 and 2**32 - 1");
  // The standard generator received -1 converted to uint64, which is its largest value. This shows
  // it was seeded before the failure.
  EXPECT_EQ(std_random()(), std::mt19937_64(static_cast<std::uint64_t>(-1))());
}

TEST(RngState, KeysInOrderAndNoCudaStateWithoutCuda) {
  EXPECT_EQ(RngState::keys(), (std::vector<std::string>{"python", "numpy", "torch", "cuda"}));
  const RngState s = rng_state();
  EXPECT_TRUE(s.python.has_value());
  EXPECT_TRUE(s.numpy.has_value());
  // The torch entry holds the generator's state as a uint8 tensor.
  EXPECT_EQ(s.torch.scalar_type(), at::kByte);
  // The CUDA entry is checked only when no device is available; with a device it may be present or
  // absent.
  if (!torch::cuda::is_available()) {
    EXPECT_FALSE(s.cuda.has_value());
  }
}

TEST(RngState, RestoreRepeatsTheDraws) {
  seed_everything(7);
  Draws::take();  // move every generator off its seeded start
  const RngState saved = rng_state();
  const Draws first = Draws::take();
  Draws::take();
  set_rng_state(saved);
  expect_same(first, Draws::take());
  // Dropping the CUDA entry is accepted, and the CPU draws still repeat.
  RngState without_cuda = saved;
  without_cuda.cuda.reset();
  set_rng_state(without_cuda);
  expect_same(first, Draws::take());
}

TEST(RngState, MissingEntryIsKeyErrorAfterTheEarlierOnes) {
  seed_everything(3);
  const RngState saved = rng_state();
  // The standard generator's next output after the saved state; a restore that fails later must
  // still have put the "python" entry back before it failed.
  const std::uint64_t expected = std_random()();

  RngState no_numpy = saved;
  no_numpy.numpy.reset();
  EXPECT_ERROR(set_rng_state(no_numpy), KeyError, "numpy");
  EXPECT_EQ(std_random()(), expected);  // "python" was restored first

  RngState no_python = saved;
  no_python.python.reset();
  EXPECT_ERROR(set_rng_state(no_python), KeyError, "python");
  RngState no_torch = saved;
  // A default-constructed tensor counts as a missing torch entry, just as a reset optional does
  // for the other entries.
  no_torch.torch = at::Tensor();
  EXPECT_ERROR(set_rng_state(no_torch), KeyError, "torch");
}

TEST(RngState, MalformedEntriesAreValueErrors) {
  const RngState saved = rng_state();
  // The expected shape is written as a one-element Python tuple, matching the error text.
  const std::string torch_shape = "(" + std::to_string(saved.torch.numel()) + ",)";

  RngState text = saved;
  // Half of the saved text, and the full text with an extra number appended, are both rejected.
  // The python entry must parse as exactly one state, with nothing missing and nothing left over.
  text.python = saved.python->substr(0, saved.python->size() / 2);
  EXPECT_ERROR(set_rng_state(text), ValueError, "python state is not a standard generator state");
  text.python = *saved.python + " 12";
  EXPECT_ERROR(set_rng_state(text), ValueError, "python state is not a standard generator state");

  RngState position = saved;
  // One past the last valid position of the NumPy state.
  position.numpy->pos = 625;
  EXPECT_ERROR(set_rng_state(position), ValueError, "state position must be between 0 and 624");

  RngState short_torch = saved;
  short_torch.torch = saved.torch.slice(0, 0, 10);
  EXPECT_ERROR(set_rng_state(short_torch), ValueError,
               "torch state must be a uint8 CPU tensor of shape " + torch_shape + ", got (10,)");
  RngState float_torch = saved;
  // The shape is the same but the dtype is float, so the message shows two equal shapes and only
  // the dtype is wrong.
  float_torch.torch = saved.torch.to(at::kFloat);
  EXPECT_ERROR(
      set_rng_state(float_torch), ValueError,
      "torch state must be a uint8 CPU tensor of shape " + torch_shape + ", got " + torch_shape);
}

}  // namespace
}  // namespace nemrak::utils
