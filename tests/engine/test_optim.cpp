/*
 * Tests build_optimizer and is_norm. build_optimizer sorts a module's trainable parameters into
 * two AdamW groups: group 0 uses the given weight decay and group 1 uses zero, holding biases and
 * norm-layer parameters. The expected lists follow registration order and compare tensor identity.
 * They also check that a tensor reached through two modules or two names appears once, that frozen
 * tensors appear nowhere, and that both groups exist even when empty.
 */
#include "nemrak/engine/optim.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <torch/torch.h>

#include "nemrak/models/batchnorm.hpp"

namespace nemrak::engine {
namespace {

namespace nn = torch::nn;

// Every kind of parameter the grouping tells apart, registered in this order.
struct MixedImpl : nn::Module {
  // Registration order fixes the expected order in both groups. Only a parameter named exactly
  // "bias" is exempt by name, so bias_scale lands in the decay group.
  MixedImpl() {
    bias = register_parameter("bias", torch::zeros({2}));             // own "bias": exempt
    bias_scale = register_parameter("bias_scale", torch::ones({2}));  // only contains the word
    conv = register_module("conv", nn::Conv2d(nn::Conv2dOptions(3, 4, 3)));
    bn = register_module("bn", models::BatchNorm2d(4));
    sync_bn = register_module("sync_bn", models::BatchNorm2d(4));
    // A synchronised batch norm is still a norm layer, so its weight and bias are expected in the
    // no-decay group.
    sync_bn->sync = true;
    torch_bn = register_module("torch_bn", nn::BatchNorm2d(4));
    lin = register_module("lin", nn::Linear(4, 3));
    ln = register_module("ln", nn::LayerNorm(nn::LayerNormOptions({3})));
    gn = register_module("gn", nn::GroupNorm(nn::GroupNormOptions(2, 4)));
    in = register_module("in", nn::InstanceNorm2d(nn::InstanceNorm2dOptions(4).affine(true)));
    frozen = register_module("frozen", nn::Linear(3, 3));
    // Parameters without requires_grad are left out of both groups.
    for (auto& p : frozen->parameters()) p.requires_grad_(false);
    // The same conv is registered under a second name, yet the expected lists hold its tensors
    // only once.
    register_module("conv_again", conv);  // a shared module counts once
  }
  at::Tensor bias, bias_scale;
  nn::Conv2d conv{nullptr};
  models::BatchNorm2d bn{nullptr}, sync_bn{nullptr};
  nn::BatchNorm2d torch_bn{nullptr};
  nn::Linear lin{nullptr}, frozen{nullptr};
  nn::LayerNorm ln{nullptr};
  nn::GroupNorm gn{nullptr};
  nn::InstanceNorm2d in{nullptr};
};

// Compares identity with is_same, not values, so a copied tensor fails. The index is streamed to
// point at the first mismatch.
void expect_same(const std::vector<at::Tensor>& got, const std::vector<at::Tensor>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].is_same(want[i])) << i;
}

// param_groups hold base options, so this static_cast relies on build_optimizer having made AdamW
// groups.
double group_decay(const torch::optim::AdamW& opt, std::size_t i) {
  return static_cast<const torch::optim::AdamWOptions&>(opt.param_groups()[i].options())
      .weight_decay();
}

TEST(BuildOptimizer, SplitsDecayFromBiasesAndNorms) {
  auto m = std::make_shared<MixedImpl>();
  // Learning rate 0.002, weight decay 0.05.
  const auto opt = build_optimizer(*m, 0.002, 0.05);
  ASSERT_EQ(opt->param_groups().size(), 2u);
  // Group 0 holds the weights of conv, lin and in, plus bias_scale. bn and sync_bn weights are
  // missing here because they are norm layers.
  expect_same(opt->param_groups()[0].params(),
              {m->bias_scale, m->conv->weight, m->lin->weight, m->in->weight});
  // Group 1 holds every bias and all LayerNorm, GroupNorm and batch-norm parameters, but of the
  // instance norm only its bias.
  expect_same(opt->param_groups()[1].params(),
              {m->bias, m->conv->bias, m->bn->weight, m->bn->bias, m->sync_bn->weight,
               m->sync_bn->bias, m->torch_bn->weight, m->torch_bn->bias, m->lin->bias,
               m->ln->weight, m->ln->bias, m->gn->weight, m->gn->bias, m->in->bias});
  EXPECT_EQ(group_decay(*opt, 0), 0.05);
  EXPECT_EQ(group_decay(*opt, 1), 0.0);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& o =
        static_cast<const torch::optim::AdamWOptions&>(opt->param_groups()[i].options());
    EXPECT_EQ(o.lr(), 0.002);
    // Both groups carry the AdamW defaults besides the given rate.
    EXPECT_EQ(o.betas(), std::make_tuple(0.9, 0.999));
    EXPECT_EQ(o.eps(), 1e-8);
  }
}

// The subclass Sub counts as a norm, so the check follows the type hierarchy rather than an exact
// type. Torch's 1d and 3d batch norms count too, while InstanceNorm2d does not.
TEST(BuildOptimizer, NormTest) {
  struct Sub : models::BatchNorm2dImpl {
    Sub() : models::BatchNorm2dImpl(2) {}
  };
  EXPECT_TRUE(is_norm(*models::BatchNorm2d(2)));
  EXPECT_TRUE(is_norm(*nn::BatchNorm1d(2)));
  EXPECT_TRUE(is_norm(*nn::BatchNorm3d(2)));
  EXPECT_TRUE(is_norm(Sub()));
  EXPECT_FALSE(is_norm(*nn::InstanceNorm2d(2)));
  EXPECT_FALSE(is_norm(*nn::Linear(2, 2)));
}

// Holder registers lin's own weight tensor under head, yet the weight appears once in the decay
// group.
TEST(BuildOptimizer, TiedParameterCountsOnce) {
  struct Holder : nn::Module {
    explicit Holder(const at::Tensor& w) { register_parameter("weight", w); }
  };
  struct Tied : nn::Module {
    Tied() {
      lin = register_module("lin", nn::Linear(2, 2));
      register_module("head", std::make_shared<Holder>(lin->weight));
    }
    nn::Linear lin{nullptr};
  };
  Tied tied;
  const auto opt = build_optimizer(tied, 0.01, 0.1);
  expect_same(opt->param_groups()[0].params(), {tied.lin->weight});
  expect_same(opt->param_groups()[1].params(), {tied.lin->bias});
}

// Even with nothing trainable there are two groups, so indices 0 and 1 stay valid for callers.
TEST(BuildOptimizer, AllFrozenStillGivesTwoEmptyGroups) {
  auto frozen = nn::Linear(2, 2);
  for (auto& p : frozen->parameters()) p.requires_grad_(false);
  const auto opt = build_optimizer(*frozen, 0.01, 0.1);
  ASSERT_EQ(opt->param_groups().size(), 2u);
  EXPECT_TRUE(opt->param_groups()[0].params().empty());
  EXPECT_TRUE(opt->param_groups()[1].params().empty());
}

}  // namespace
}  // namespace nemrak::engine
