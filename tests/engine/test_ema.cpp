/*
 * Tests ModelEMA, which keeps an independent eval-mode copy of a model whose parameters do not
 * require grad. Each update moves its floating-point tensors toward the live model by a decay that
 * ramps up with the update count, and takes integer buffers such as the batch counter straight
 * from the model. TinyNet has one parameter, a 1x1 convolution and a batch norm, so every tensor
 * can be filled with a constant and checked exactly. The tests also save and restore the state,
 * which holds tensors in state-dict order plus the update count. Bad decays, architectures or
 * states must raise errors without changing the average.
 */
#include "nemrak/engine/ema.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <torch/torch.h>

#include "expect_error.hpp"
#include "nemrak/models/batchnorm.hpp"

namespace nemrak::engine {
namespace {

// A network small enough to check every value: one own parameter, a convolution and our batch
// norm (which carries an integer batch counter).
class TinyNetImpl : public torch::nn::Cloneable<TinyNetImpl>, public models::MultiTaskNet {
 public:
  // Registration lives in reset because torch::nn::Cloneable's clone calls reset to rebuild the
  // submodules of the copy.
  explicit TinyNetImpl(std::int64_t channels = 2) : channels(channels) { reset(); }
  void reset() override {
    scale = register_parameter("scale", torch::ones({1}));
    conv = register_module("conv", torch::nn::Conv2d(torch::nn::Conv2dOptions(3, channels, 1)));
    bn = register_module("bn", models::BatchNorm2d(channels));
  }
  models::RawOutputs forward(const at::Tensor& img) override {
    models::RawOutputs out;
    // Only cls_raw is filled; the other outputs keep their defaults.
    out.cls_raw = bn(conv(img)) * scale;
    return out;
  }
  std::int64_t channels;
  at::Tensor scale;
  torch::nn::Conv2d conv{nullptr};
  models::BatchNorm2d bn{nullptr};
};
TORCH_MODULE(TinyNet);

std::vector<std::string> names(const ModelEMA::State& s) { return s.tensors.keys(); }

// NoGradGuard is needed because an in-place fill on a leaf tensor that requires grad throws;
// buffers, including the integer counter, are filled too.
void fill(torch::nn::Module& m, double value) {
  torch::NoGradGuard no_grad;
  for (auto& p : m.parameters()) p.fill_(value);
  for (auto& b : m.buffers()) b.fill_(value);
}

TEST(ModelEMA, IsAFrozenIndependentCopyInEvalMode) {
  TinyNet model;
  ModelEMA ema(model.ptr());
  EXPECT_FALSE(ema.ema->is_training());
  EXPECT_TRUE(model->is_training());
  const auto copies = ema.ema->parameters();
  const auto originals = model->parameters();
  ASSERT_EQ(copies.size(), originals.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_TRUE(at::equal(copies[i], originals[i]));
    EXPECT_NE(copies[i].data_ptr(), originals[i].data_ptr());
    EXPECT_FALSE(copies[i].requires_grad());
    EXPECT_TRUE(originals[i].requires_grad());
  }
  EXPECT_EQ(ema.updates, 0);
  EXPECT_EQ(ema.decay, 0.9999);
}

TEST(ModelEMA, DecayRampsUpToTheConfiguredDecay) {
  TinyNet model;
  ModelEMA ema(model.ptr(), 0.9, 10.0);
  // decay_at(n) is decay * (1 - exp(-n / tau)): 0 at n = 0, 0.9 * (1 - e^-1) ≈ 0.569 at n = 10,
  // and approaching 0.9 for large n.
  EXPECT_EQ(ema.decay_at(0), 0.0);
  EXPECT_DOUBLE_EQ(ema.decay_at(10), 0.9 * (1.0 - std::exp(-1.0)));
  EXPECT_NEAR(ema.decay_at(1000), 0.9, 1e-12);
  EXPECT_LT(ema.decay_at(5), ema.decay_at(6));
}

TEST(ModelEMA, UpdateAveragesFloatsAndCopiesCounters) {
  TinyNet model;
  fill(*model, 1.0);
  ModelEMA ema(model.ptr(), 0.5, 1.0);
  fill(*model, 3.0);
  ema.update(*model);
  // With tau 1, the first update uses d1 = 0.5 * (1 - e^-1) ≈ 0.316, so the average becomes 0.316
  // * 1 + 0.684 * 3 ≈ 2.368; the second uses d2 ≈ 0.432 and gives ≈ 2.727.
  const double d1 = 0.5 * (1.0 - std::exp(-1.0));
  ema.update(*model);
  const double d2 = 0.5 * (1.0 - std::exp(-2.0));
  const double expected = d2 * (d1 * 1.0 + (1.0 - d1) * 3.0) + (1.0 - d2) * 3.0;
  EXPECT_EQ(ema.updates, 2);
  const ModelEMA::State s = ema.state();
  for (const auto& item : s.tensors) {
    // The integer batch counter is copied, not averaged, so it holds the model's 3.
    const double want = item.key() == "bn.num_batches_tracked" ? 3.0 : expected;
    EXPECT_NEAR(item.value().to(at::kDouble).max().item<double>(), want, 1e-6) << item.key();
    EXPECT_NEAR(item.value().to(at::kDouble).min().item<double>(), want, 1e-6) << item.key();
  }
}

TEST(ModelEMA, UpdateRefusesAnotherArchitecture) {
  TinyNet model;
  ModelEMA ema(model.ptr());
  TinyNet wider(3);
  // The shape mismatch is caught before anything changes, so updates stays 0.
  EXPECT_ERROR(ema.update(*wider), ValueError,
               "EMA update: conv.weight has shape (3, 3, 1, 1), expected (2, 3, 1, 1)");
  EXPECT_EQ(ema.updates, 0);
}

TEST(ModelEMA, StateNamesFollowStateDictOrder) {
  TinyNet model;
  ModelEMA ema(model.ptr());
  // Each module's parameters come before its buffers, and the net's own scale parameter comes
  // first.
  EXPECT_EQ(
      names(ema.state()),
      (std::vector<std::string>{"scale", "conv.weight", "conv.bias", "bn.weight", "bn.bias",
                                "bn.running_mean", "bn.running_var", "bn.num_batches_tracked"}));
}

TEST(ModelEMA, StateRoundTrip) {
  TinyNet model;
  fill(*model, 1.0);
  ModelEMA ema(model.ptr(), 0.9);
  const ModelEMA::State saved = ema.state();
  fill(*model, 5.0);
  ema.update(*model);
  ema.update(*model);
  EXPECT_EQ(saved.tensors["conv.weight"].max().item<float>(), 1.0f);  // a copy, not a view

  // The update count is restored along with the tensors and can differ from the saved one.
  ModelEMA::State restored = saved;
  restored.updates = 7;
  ema.load_state(restored);
  EXPECT_EQ(ema.updates, 7);
  for (const auto& item : ema.state().tensors) {
    EXPECT_TRUE(at::equal(item.value(), saved.tensors[item.key()])) << item.key();
  }
}

TEST(ModelEMA, LoadStateRefusesBadStatesWithoutChangingAnything) {
  TinyNet model;
  fill(*model, 2.0);
  ModelEMA ema(model.ptr());
  ema.updates = 3;
  const ModelEMA::State good = ema.state();
  // The helper copies the good state with every tensor zeroed and then applies one change, so a
  // partial load would show up as zeros in the final check.
  auto with = [&](auto change) {
    ModelEMA::State s = good;
    s.tensors = torch::OrderedDict<std::string, at::Tensor>();
    for (const auto& item : good.tensors)
      s.tensors.insert(item.key(), at::zeros_like(item.value()));
    change(s);
    return s;
  };

  ModelEMA::State missing = with([](ModelEMA::State& s) { s.tensors.erase("bn.running_var"); });
  EXPECT_ERROR(ema.load_state(missing), KeyError, "bn.running_var");
  ModelEMA::State reshaped =
      with([](ModelEMA::State& s) { s.tensors["conv.bias"] = at::zeros({3}); });
  EXPECT_ERROR(ema.load_state(reshaped), ValueError,
               "EMA state: conv.bias has shape (3,), expected (2,)");
  ModelEMA::State extra =
      with([](ModelEMA::State& s) { s.tensors.insert("head.weight", at::zeros({1})); });
  EXPECT_ERROR(ema.load_state(extra), ValueError, "EMA state: unexpected tensor head.weight");
  ModelEMA::State negative = with([](ModelEMA::State& s) { s.updates = -1; });
  EXPECT_ERROR(ema.load_state(negative), ValueError, "EMA updates must not be negative, got -1");

  // All four refused loads left updates and every tensor as they were, so validation finishes
  // before anything is written.
  EXPECT_EQ(ema.updates, 3);
  for (const auto& item : ema.state().tensors) {
    EXPECT_TRUE(at::equal(item.value(), good.tensors[item.key()])) << item.key();
  }
}

TEST(ModelEMA, RefusesDecayOutsideTheUnitRange) {
  TinyNet model;
  EXPECT_ERROR(ModelEMA(model.ptr(), 1.5), ValueError, "EMA decay must lie in [0, 1], got 1.5");
  // tau must be strictly positive; 0 is refused.
  EXPECT_ERROR(ModelEMA(model.ptr(), 0.9, 0.0), ValueError, "EMA tau must be positive, got 0.0");
}

}  // namespace
}  // namespace nemrak::engine
