/*
 * Tests the HRNeckLite feature neck on random backbone maps. The cases cover which outputs and
 * child modules the mask and P2 switches produce, and at what shapes. They also cover the
 * parameter count and initialisation, the check on the number of input levels, and how surplus
 * backbone branches feed c2 without adding a pyramid level.
 */
#include "nemrak/models/neck.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "expect_error.hpp"
#include "models/module_test_util.hpp"
#include "nemrak/models/batchnorm.hpp"
#include "nemrak/utils/errors.hpp"

namespace {

using nemrak::models::HRNeckLite;
using nemrak::models::HRNeckLiteOptions;
using nemrak::test::child_names;
using nemrak::test::parameter_count;
using Strings = std::vector<std::string>;

// Random backbone maps for input side s: y2 .. y(2^n) with the given channels.
nemrak::models::BackboneFeatures maps(std::int64_t s, const std::vector<std::int64_t>& channels) {
  nemrak::models::BackboneFeatures ys;
  // Maps start at stride 2: for s = 64 and five channel counts, the sides are 32, 16, 8, 4 and 2.
  std::int64_t stride = 2;
  for (const std::int64_t c : channels) {
    ys.push_back(torch::randn({2, c, s / stride, s / stride}));
    stride *= 2;
  }
  return ys;
}

struct FlagCase {
  bool with_mask;
  bool with_p2;
  Strings keys;
  Strings children;
};

TEST(HRNeckLite, KeysShapesAndChildrenFollowTheFlags) {
  // c2_conv and f2_conv are registered in every case, even without the mask; only the outputs
  // change.
  const std::vector<FlagCase> cases = {
      {true, false, {"c2", "f2", "p3", "p4", "p5"}, {"laterals", "smooths", "c2_conv", "f2_conv"}},
      {true,
       true,
       {"c2", "f2", "p2", "p3", "p4", "p5"},
       {"laterals", "smooths", "p2_lateral", "p2_smooth", "c2_conv", "f2_conv"}},
      {false,
       true,
       {"p2", "p3", "p4", "p5"},
       {"laterals", "smooths", "p2_lateral", "p2_smooth", "c2_conv", "f2_conv"}},
      {false, false, {"p3", "p4", "p5"}, {"laterals", "smooths", "c2_conv", "f2_conv"}},
  };
  const auto ys = maps(64, {64, 18, 36, 72, 144});
  // c2 is at stride 4 with 96 channels, f2 at stride 2, and p2 through p5 at strides 4 to 32 with
  // 128 channels each.
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes = {
      {"c2", {2, 96, 16, 16}}, {"f2", {2, 96, 32, 32}}, {"p2", {2, 128, 16, 16}},
      {"p3", {2, 128, 8, 8}},  {"p4", {2, 128, 4, 4}},  {"p5", {2, 128, 2, 2}}};
  for (const auto& c : cases) {
    HRNeckLite neck(HRNeckLiteOptions{.with_mask = c.with_mask, .with_p2 = c.with_p2});
    EXPECT_EQ(child_names(*neck), c.children);
    const auto out = neck(ys);
    EXPECT_EQ(out.keys(), c.keys) << c.with_mask << c.with_p2;
    for (const auto& [key, shape] : shapes) {
      if (std::find(c.keys.begin(), c.keys.end(), key) != c.keys.end()) {
        EXPECT_EQ(out.at(key).sizes(), at::IntArrayRef(shape)) << key;
      }
    }
  }
  HRNeckLite plain(HRNeckLiteOptions{.with_mask = false});
  // Without the mask, c2 is absent, and asking for it raises KeyError.
  EXPECT_ERROR(plain(ys).at("c2"), KeyError, "c2");
}

TEST(HRNeckLite, InitialisationAndParameterCount) {
  torch::manual_seed(0);
  HRNeckLite neck;
  // laterals 252·128 + 3·256, smooths 3·(128·128·9 + 256), c2 270·96 + 192, f2 160·96·9 + 192
  EXPECT_EQ(parameter_count(*neck), 640704);
  int convs = 0;
  int norms = 0;
  for (const auto& m : neck->modules(/*include_self=*/false)) {
    if (const auto* conv = m->as<torch::nn::Conv2dImpl>()) {
      // No conv has a bias, and each of the eight convs pairs with one of eight norms starting at
      // weight 1, bias 0 and momentum 0.03.
      EXPECT_FALSE(conv->bias.defined());
      ++convs;
    } else if (const auto* bn = m->as<nemrak::models::BatchNorm2dImpl>()) {
      EXPECT_TRUE(at::equal(bn->weight, at::ones_like(bn->weight)));
      EXPECT_TRUE(at::equal(bn->bias, at::zeros_like(bn->bias)));
      EXPECT_DOUBLE_EQ(bn->options.momentum, 0.03);
      ++norms;
    }
  }
  EXPECT_EQ(convs, 8);
  EXPECT_EQ(norms, 8);
  // Kaiming normal, fan-out, ReLU gain: std = sqrt(2 / (out · k · k)).
  const at::Tensor w =
      neck->smooths->at<torch::nn::SequentialImpl>(0)[0]->as<torch::nn::Conv2dImpl>()->weight;
  // Fan-out 128·9 = 1152 gives std ≈ 0.0417; 2% tolerance and a near-zero mean allow for the
  // sampling spread of the seeded draw.
  EXPECT_NEAR(w.std().item<double>(), std::sqrt(2.0 / (128 * 9)),
              0.02 * std::sqrt(2.0 / (128 * 9)));
  EXPECT_NEAR(w.mean().item<double>(), 0.0, 1e-3);
}

TEST(HRNeckLite, RejectsAWrongLevelCount) {
  HRNeckLite neck;
  auto ys = maps(64, {64, 18, 36, 72});
  // Four maps against the default five channel entries must raise AssertionError.
  EXPECT_ERROR(neck(ys), AssertionError, "expected 5 levels (incl. y2), got 4");
}

TEST(HRNeckLite, ExtraBranchesFeedC2ButNoLevel) {
  // The five in_channels entries describe the branches after y2, and stem_ch matches the 3-channel
  // y2 map given below.
  HRNeckLite neck(
      HRNeckLiteOptions{.in_channels = {4, 4, 4, 4, 4}, .width = 8, .c2_ch = 6, .stem_ch = 3});
  EXPECT_EQ(neck->laterals->size(), 4u);
  // c2 concatenates all five branches: 5 × 4 = 20 input channels.
  EXPECT_EQ(neck->c2_conv[0]->as<torch::nn::Conv2dImpl>()->options.in_channels(), 20);
  const auto out = neck(maps(128, {3, 4, 4, 4, 4, 4}));
  EXPECT_EQ(out.keys(), (Strings{"c2", "f2", "p3", "p4", "p5"}));
  // From a 128-pixel input, c2 has c2_ch = 6 channels at stride 4 (32×32), and p5 has width 8 at
  // stride 32 (4×4); the stride-64 branch yields no level.
  EXPECT_EQ(out.c2.sizes(), (at::IntArrayRef{2, 6, 32, 32}));
  EXPECT_EQ(out.p5.sizes(), (at::IntArrayRef{2, 8, 4, 4}));
}

}  // namespace
