/*
 * Tests ConvBNSiLU and DetectHead. The head runs each of three feature levels through its own stem
 * and per-task convolutions, flattens each level's map row-major and joins the levels along the
 * anchor axis, here 8 · 8 + 4 · 4 + 2 · 2 = 84 anchors. Per anchor it gives class logits, 4 box
 * values, n_coef coefficients, 3 values per keypoint and 2 per polyline point; tasks left at their
 * defaults are not built and their outputs stay undefined.
 */
#include "nemrak/models/heads/detect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "expect_error.hpp"
#include "models/module_test_util.hpp"
#include "nemrak/utils/errors.hpp"

namespace {

using nemrak::models::heads::ConvBNSiLU;
using nemrak::models::heads::DetectHead;
using nemrak::models::heads::DetectHeadOptions;

TEST(ConvBNSiLU, KeepsTheSpatialSize) {
  ConvBNSiLU block(3, 5);
  EXPECT_EQ(block(torch::randn({2, 3, 7, 4})).sizes(), (at::IntArrayRef{2, 5, 7, 4}));
  // The convolution has no bias; the batch norm supplies the shift.
  EXPECT_EQ(nemrak::test::keys_of(block->named_parameters()),
            (std::vector<std::string>{"conv.weight", "bn.weight", "bn.bias"}));
  EXPECT_DOUBLE_EQ(block->bn->options.momentum, 0.03);
}

std::vector<at::Tensor> levels(std::int64_t batch, std::int64_t ch) {
  return {torch::randn({batch, ch, 8, 8}), torch::randn({batch, ch, 4, 4}),
          torch::randn({batch, ch, 2, 2})};
}

TEST(DetectHead, FlattensEveryLevelRowMajorAndJoinsThem) {
  torch::manual_seed(0);
  DetectHead head(3, DetectHeadOptions{.in_ch = 16, .n_coef = 4, .num_kpts = 2, .n_pline = 3});
  // Evaluation mode keeps batch norm from updating its statistics between the full pass and the
  // manual recomputation below.
  head->eval();
  const auto maps = levels(2, 16);
  const auto out = head(maps);
  constexpr std::int64_t anchors = 64 + 16 + 4;
  EXPECT_EQ(out.feat_shapes, (nemrak::models::FeatShapes{{8, 8}, {4, 4}, {2, 2}}));
  EXPECT_EQ(out.cls_raw.sizes(), (at::IntArrayRef{2, anchors, 3}));
  EXPECT_EQ(out.box_raw.sizes(), (at::IntArrayRef{2, anchors, 4}));
  EXPECT_EQ(out.coef.sizes(), (at::IntArrayRef{2, anchors, 4}));
  EXPECT_EQ(out.kpt_raw.sizes(), (at::IntArrayRef{2, anchors, 6}));
  EXPECT_EQ(out.pline_raw.sizes(), (at::IntArrayRef{2, anchors, 6}));
  // Anchor 64 + y·4 + x is cell (y, x) of the second level.
  const at::Tensor stem = head->stems->at<torch::nn::SequentialImpl>(1).forward(maps[1]);
  const at::Tensor cls = head->cls_preds->at<torch::nn::Conv2dImpl>(1).forward(stem);
  // Cell (2, 3) of the second level is anchor 64 + 2 · 4 + 3 = 75, compared for batch item 1 and
  // class channel 1.
  EXPECT_TRUE(at::allclose(out.cls_raw[1][64 + 2 * 4 + 3], cls[1].select(1, 2).select(1, 3)));
}

TEST(DetectHead, ClassBiasStartsAtThePriorAndAbsentTasksAreNotBuilt) {
  DetectHead head(2, DetectHeadOptions{.in_ch = 8});
  EXPECT_EQ(nemrak::test::child_names(*head),
            (std::vector<std::string>{"stems", "cls_preds", "box_preds"}));
  // -log(99) is the logit of 0.01: sigmoid gives 1 / (1 + 99).
  const float prior = static_cast<float>(-std::log(99.0));
  for (const auto& p : head->named_parameters()) {
    if (p.key().rfind("cls_preds.", 0) == 0 && p.key().find("bias") != std::string::npos) {
      EXPECT_TRUE(at::allclose(p.value(), torch::full({2}, prior))) << p.key();
    }
  }
  const auto out = head(levels(1, 8));
  EXPECT_FALSE(out.coef.defined());
  EXPECT_FALSE(out.kpt_raw.defined());
  EXPECT_FALSE(out.pline_raw.defined());
  // The level count is checked before any tensor is used, so default-constructed tensors are
  // enough to raise the error.
  EXPECT_ERROR(head(std::vector<at::Tensor>(2)), ValueError, "expected 3 levels, got 2");
}

}  // namespace
