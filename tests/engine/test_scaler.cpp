/*
 * Tests GradScaler: when it is enabled, how it scales the loss and unscales gradients, skipping a
 * step on non-finite gradients, growth and backoff of the scale in update, the required call
 * order, option checks, and saving and restoring its state. OneWeight gives exact arithmetic: w
 * starts at 10 and a step subtracts the true gradient. Every test follows the sequence backward,
 * optional unscale_, step, update.
 */
#include "nemrak/engine/scaler.hpp"

#include <limits>

#include <gtest/gtest.h>

#include <torch/torch.h>

#include "expect_error.hpp"

namespace nemrak::engine {
namespace {

// One weight w under plain SGD with rate 1: a step moves it by minus its gradient.
struct OneWeight {
  // Both elements start at 10 and the tensor needs a gradient so backward fills w.grad.
  at::Tensor w = torch::full({2}, 10.0, torch::requires_grad());
  // A learning rate of 1 makes a step w ← w − grad.
  torch::optim::SGD opt{{w}, torch::optim::SGDOptions(1.0)};

  // Backward of scaler.scale(sum(w * g)): the true gradient is g.
  void backward(GradScaler& scaler, at::Tensor g) { scaler.scale((w * g).sum()).backward(); }
  std::vector<float> values() const { return {w[0].item<float>(), w[1].item<float>()}; }
};

// The remaining options keep their defaults.
GradScalerOptions opts(double init_scale, std::int64_t growth_interval = 2000) {
  GradScalerOptions o;
  o.init_scale = init_scale;
  o.growth_interval = growth_interval;
  return o;
}

// Only CUDA, at any index, together with float16 enables the scaler. A disabled scaler reports
// scale 1.0 whatever init scale it was given.
TEST(GradScaler, EnabledOnlyForFloat16OnCuda) {
  struct Case {
    const char* device;
    std::optional<c10::ScalarType> dtype;
    bool enabled;
  };
  const Case cases[] = {{"cuda", at::kHalf, true},      {"cuda:1", at::kHalf, true},
                        {"cuda", at::kBFloat16, false}, {"cuda", std::nullopt, false},
                        {"cpu", at::kHalf, false},      {"cpu", std::nullopt, false}};
  for (const Case& c : cases) {
    GradScaler scaler(c10::Device(c.device), c.dtype, 1024.0);
    EXPECT_EQ(scaler.is_enabled(), c.enabled) << c.device;
    EXPECT_EQ(scaler.get_scale(), c.enabled ? 1024.0 : 1.0) << c.device;
  }
}

TEST(GradScaler, DisabledPassesEverythingThrough) {
  GradScaler scaler(false, opts(1024.0));
  OneWeight m;
  const at::Tensor loss = (m.w * 2.0).sum();
  // When disabled, scale returns the very same tensor.
  EXPECT_TRUE(scaler.scale(loss).is_same(loss));
  loss.backward();
  // The gradient is made infinite after backward. A disabled scaler does not look at it, so step
  // still runs.
  m.w.mutable_grad()[0] = std::numeric_limits<float>::infinity();
  scaler.unscale_(m.opt);
  EXPECT_TRUE(scaler.step(m.opt));  // no inf check when disabled
  scaler.update();
  EXPECT_EQ(scaler.get_scale(), 1.0);
  // Element 1 had gradient 2, so 10 − 2 = 8. Element 0 is not checked because its gradient is
  // infinite.
  EXPECT_EQ(m.values()[1], 8.0f);
  // A disabled scaler has no state to save.
  EXPECT_FALSE(scaler.state().has_value());
}

TEST(GradScaler, StepUsesTheTrueGradient) {
  GradScaler scaler(true, opts(1024.0));
  OneWeight m;
  // The scaled loss makes the stored gradient 1024 × g, so element 0 reads 1024 before step.
  m.backward(scaler, torch::tensor({1.0f, -2.0f}));
  EXPECT_EQ(m.w.grad()[0].item<float>(), 1024.0f);
  EXPECT_TRUE(scaler.step(m.opt));
  scaler.update();
  // step unscales internally, giving gradient [1, −2], so w = [10 − 1, 10 + 2] = [9, 12].
  EXPECT_EQ(m.values(), (std::vector<float>{9.0f, 12.0f}));
  // One good step does not reach the default growth interval of 2000, so the scale stays put.
  EXPECT_EQ(scaler.get_scale(), 1024.0);
}

TEST(GradScaler, UnscaleBeforeStepDividesOnce) {
  GradScaler scaler(true, opts(256.0));
  OneWeight m;
  m.backward(scaler, torch::tensor({3.0f, 4.0f}));
  // Dividing by 256 leaves the true gradient [3, 4] in place for clipping. step must not divide
  // again, so w = [10 − 3, 10 − 4] = [7, 6].
  scaler.unscale_(m.opt);
  EXPECT_EQ(m.w.grad()[1].item<float>(), 4.0f);  // ready for clipping
  EXPECT_TRUE(scaler.step(m.opt));
  EXPECT_EQ(m.values(), (std::vector<float>{7.0f, 6.0f}));
}

TEST(GradScaler, NonFiniteGradientSkipsTheStepAndBacksOff) {
  for (const float bad :
       {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    GradScaler scaler(true, opts(1024.0, 2));
    OneWeight m;
    m.backward(scaler, torch::tensor({1.0f, 1.0f}));
    // The bad value goes into the already scaled gradient.
    m.w.mutable_grad()[1] = bad;
    EXPECT_FALSE(scaler.step(m.opt));
    scaler.update();
    EXPECT_EQ(m.values(), (std::vector<float>{10.0f, 10.0f}));
    // A skipped step leaves both weights at 10. update halves the scale from 1024 to 512 and
    // resets the count of good steps.
    EXPECT_EQ(scaler.get_scale(), 512.0);
    EXPECT_EQ(scaler.state()->growth_tracker, 0);
  }
}

TEST(GradScaler, GrowsAfterGrowthIntervalGoodSteps) {
  // With an init scale of 8 and a growth interval of 2, the scale doubles after every second good
  // step: 8, 16, 16, 32.
  GradScaler scaler(true, opts(8.0, 2));
  OneWeight m;
  const double expected[] = {8.0, 16.0, 16.0, 32.0};
  for (double want : expected) {
    // Clearing the gradient keeps backward from adding onto the previous iteration's gradient.
    m.w.mutable_grad() = at::Tensor();
    m.backward(scaler, torch::tensor({0.5f, 0.5f}));
    scaler.step(m.opt);
    scaler.update();
    EXPECT_EQ(scaler.get_scale(), want);
  }
  // A skip in between restarts the count.
  m.w.mutable_grad() = at::Tensor();
  // An infinite gradient skips the step and halves 32 to 16.
  m.backward(scaler, torch::tensor({0.5f, std::numeric_limits<float>::infinity()}));
  scaler.step(m.opt);
  scaler.update();
  EXPECT_EQ(scaler.get_scale(), 16.0);
}

TEST(GradScaler, ParametersWithoutGradientDoNotCount) {
  GradScaler scaler(true, opts(4.0));
  OneWeight m;
  // Without backward no gradient is defined. step reports success and SGD leaves the weights at
  // 10.
  EXPECT_TRUE(scaler.step(m.opt));  // nothing to unscale, nothing to skip
  scaler.update();
  EXPECT_EQ(m.values(), (std::vector<float>{10.0f, 10.0f}));
}

TEST(GradScaler, RefusesCallsOutOfOrder) {
  GradScaler scaler(true, opts(2.0));
  OneWeight m;
  // update needs a prior unscale_ or step in the same iteration.
  EXPECT_ERROR(scaler.update(), ValueError,
               "no inf checks were recorded before update(): unscale_() or step() first");
  m.backward(scaler, torch::tensor({1.0f, 1.0f}));
  scaler.unscale_(m.opt);
  EXPECT_ERROR(scaler.unscale_(m.opt), ValueError,
               "unscale_() has already been called on this optimizer since the last update()");
  scaler.step(m.opt);
  EXPECT_ERROR(scaler.step(m.opt), ValueError,
               "step() has already been called since the last update()");
  // Among the refused calls only the first step moved w, giving 10 − 1 = 9 in both elements.
  EXPECT_ERROR(scaler.unscale_(m.opt), ValueError, "unscale_() is being called after step()");
  scaler.update();
  EXPECT_EQ(m.values(), (std::vector<float>{9.0f, 9.0f}));  // stepped once
}

TEST(GradScaler, RefusesBadSettings) {
  // o = {} below restores the defaults, so each case breaks exactly one setting.
  EXPECT_ERROR(GradScaler(true, opts(0.0)), ValueError,
               "the loss scale must be positive and finite, got 0.0");
  GradScalerOptions o;
  o.growth_factor = 1.0;
  EXPECT_ERROR(GradScaler(true, o), ValueError, "the growth factor must be above 1.0, got 1.0");
  o = {};
  o.backoff_factor = 1.0;
  EXPECT_ERROR(GradScaler(true, o), ValueError, "the backoff factor must lie in (0, 1), got 1.0");
  EXPECT_ERROR(GradScaler(true, opts(1.0, 0)), ValueError,
               "growth_interval must be positive, got 0");
}

TEST(GradScaler, StateRoundTrip) {
  // One good step with interval 3 gives scale 64 and a growth tracker of 1.
  GradScaler saved(true, opts(64.0, 3));
  OneWeight m;
  m.backward(saved, torch::tensor({1.0f, 1.0f}));
  saved.step(m.opt);
  saved.update();
  const auto state = saved.state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->scale, 64.0);
  EXPECT_EQ(state->growth_interval, 3);
  EXPECT_EQ(state->growth_tracker, 1);

  // Scale, tracker and interval all come from the state, overriding the options given here.
  GradScaler restored(true, opts(1.0));
  restored.load_state(state);
  EXPECT_EQ(restored.get_scale(), 64.0);
  EXPECT_EQ(restored.state()->growth_tracker, 1);
  EXPECT_EQ(restored.state()->growth_interval, 3);

  GradScaler disabled(false);
  // A disabled scaler ignores the state and keeps scale 1.0.
  disabled.load_state(state);  // ignored
  EXPECT_EQ(disabled.get_scale(), 1.0);
  EXPECT_ERROR(restored.load_state(std::nullopt), ValueError,
               "the saved gradient-scaler state is empty: it comes from a disabled scaler");
  auto bad = *state;
  bad.growth_tracker = -1;
  // A rejected state leaves the scale loaded earlier untouched.
  EXPECT_ERROR(restored.load_state(bad), ValueError, "growth_tracker must not be negative, got -1");
  EXPECT_EQ(restored.get_scale(), 64.0);
}

}  // namespace
}  // namespace nemrak::engine
