/*
 * Tests RefineHead, which for each box crops its image's features from f2 together with that box's
 * own coarse mask and refines them into a fixed square window, 64 x 64 by default. sanitize first
 * clamps box corners to the feature size times the stride and then widens each box to at least one
 * stride, returning a new float tensor. The forward pass checks batch indices, coarse shape,
 * stride and finiteness before cropping, and with no boxes returns an empty result in f2's dtype.
 * Gradients reach f2, every coarse map and every parameter.
 */
#include "nemrak/models/heads/refine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <torch/torch.h>

#include "expect_error.hpp"
#include "nemrak/utils/errors.hpp"

namespace {

using nemrak::models::heads::RefineHead;
using nemrak::models::heads::RefineHeadImpl;

at::Tensor boxes_of(const std::vector<float>& v) { return torch::tensor(v).reshape({-1, 4}); }

at::Tensor indices(const std::vector<std::int64_t>& v) { return torch::tensor(v); }

TEST(RefineHead, SanitizeClampsThenWidensToOneStride) {
  const at::Tensor boxes = boxes_of({30, 40, 20, 35,    // degenerate: widened
                                     700, 10, 800, 20,  // beyond the right edge
                                     -10, -10, -5, -5,  // before the top-left corner
                                     10, 10, 100, 100});
  const at::Tensor before = boxes.clone();
  // The clamp limit is size times stride, 320 · 2 = 640; widening comes after the clamp, so the
  // right-edge box ends at 642, past that limit.
  const at::Tensor out = RefineHeadImpl::sanitize(boxes, {320, 320}, 2.0);
  EXPECT_TRUE(
      at::equal(out, boxes_of({30, 40, 32, 42, 640, 10, 642, 20, 0, 0, 2, 2, 10, 10, 100, 100})));
  EXPECT_TRUE(at::equal(boxes, before));
  // Sanitizing an already sanitized box changes nothing.
  EXPECT_TRUE(at::equal(RefineHeadImpl::sanitize(out, {320, 320}, 2.0), out));

  const at::Tensor ints = torch::tensor(std::vector<std::int64_t>{3, 4, 3, 4}).reshape({1, 4});
  const at::Tensor from_ints = RefineHeadImpl::sanitize(ints, {8, 8}, 2.0);
  EXPECT_EQ(from_ints.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::equal(from_ints, boxes_of({3, 4, 5, 6})));
  // A zero stride is accepted here: the extent collapses and nothing is widened.
  EXPECT_TRUE(at::equal(RefineHeadImpl::sanitize(boxes_of({3, 4, 3, 4}), {8, 8}, 0.0),
                        boxes_of({0, 0, 0, 0})));
}

TEST(RefineHead, NoBoxesGiveAnEmptyResultWithoutLookingAtTheRest) {
  RefineHead head;
  const at::Tensor f2 = torch::zeros({1, 96, 4, 4}, at::kDouble);
  // Undefined coarse and batch_idx and a zero stride pass here, since no box needs them.
  const at::Tensor out = head(f2, at::Tensor(), torch::zeros({0, 4}), at::Tensor(), 0.0);
  EXPECT_EQ(out.sizes(), (at::IntArrayRef{0, 64, 64}));
  EXPECT_EQ(out.scalar_type(), at::kDouble);
}

TEST(RefineHead, BadArgumentsAreRejectedBeforeTheCrop) {
  RefineHead head(4, 8, 8);
  const at::Tensor f2 = torch::randn({2, 4, 8, 8});
  const at::Tensor coarse = torch::randn({2, 8, 8});
  const at::Tensor boxes = boxes_of({0, 0, 8, 8, 2, 2, 10, 10});
  EXPECT_ERROR(head(f2, coarse, boxes, indices({0, 2}), 2.0), IndexError,
               "batch_idx out of range for f2 with batch size 2");
  EXPECT_ERROR(head(f2, coarse, boxes, indices({-1, 0}), 2.0), IndexError,
               "batch_idx out of range for f2 with batch size 2");
  EXPECT_ERROR(head(f2, coarse.slice(0, 0, 1), boxes, indices({0, 1}), 2.0), ValueError,
               "coarse must be (2, Hm, Wm) for 2 boxes, got (1, 8, 8)");
  EXPECT_ERROR(head(f2, coarse, boxes, indices({0}), 2.0), ValueError,
               "batch_idx must be (2,) for 2 boxes, got (1,)");
  // A zero stride fails here, while sanitize alone accepted it.
  EXPECT_ERROR(head(f2, coarse, boxes, indices({0, 1}), 0.0), ZeroDivisionError,
               "float division by zero");
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    EXPECT_ERROR(head(f2, coarse, boxes_of({0, 0, 8, 8, 2, bad, 10, 10}), indices({0, 1}), 2.0),
                 ValueError, "boxes must be finite");
  }
}

TEST(RefineHead, EachRowTakesItsImageFeaturesAndItsOwnCoarseMap) {
  torch::manual_seed(0);
  RefineHead head(4, 8, 8);
  // Evaluation mode fixes the batch norm, so a row must come out the same whether cropped alone or
  // in a batch.
  head->eval();
  const at::Tensor f2 = torch::randn({2, 4, 8, 8});
  const at::Tensor coarse = torch::randn({2, 8, 8});
  const at::Tensor boxes = boxes_of({2, 2, 10, 12, 0, 4, 16, 16});
  // Row 0 takes image 1 and row 1 image 0, while each row keeps its own coarse map, matched by the
  // single-box runs below.
  const at::Tensor both = head(f2, coarse, boxes, indices({1, 0}), 2.0);
  const at::Tensor first =
      head(f2.slice(0, 1, 2), coarse.slice(0, 0, 1), boxes.slice(0, 0, 1), indices({0}), 2.0);
  const at::Tensor second =
      head(f2.slice(0, 0, 1), coarse.slice(0, 1, 2), boxes.slice(0, 1, 2), indices({0}), 2.0);
  EXPECT_TRUE(at::allclose(both[0], first[0], 1e-5, 1e-6));
  EXPECT_TRUE(at::allclose(both[1], second[0], 1e-5, 1e-6));
}

TEST(RefineHead, FixedWindowForAnyBoxAndGradientsThroughTheCrop) {
  torch::manual_seed(0);
  RefineHead head(4, 8, 8);
  const at::Tensor f2 = torch::randn({1, 4, 8, 8}).requires_grad_(true);
  const at::Tensor coarse = torch::randn({3, 8, 8}).requires_grad_(true);
  // A box far smaller than a stride, one far past the 16 x 16 extent and an ordinary one all give
  // the same window size.
  const at::Tensor boxes = boxes_of({5, 5, 5.2f, 5.1f, -100, -100, 500, 500, 3, 1, 9, 15});
  const at::Tensor out = head(f2, coarse, boxes, indices({0, 0, 0}), 2.0);
  EXPECT_EQ(out.sizes(), (at::IntArrayRef{3, 8, 8}));
  out.square().mean().backward();
  EXPECT_GT(f2.grad().abs().sum().item<float>(), 0.0f);
  for (std::int64_t i = 0; i < 3; ++i) {
    EXPECT_GT(coarse.grad()[i].abs().sum().item<float>(), 0.0f) << i;
  }
  for (const auto& p : head->parameters()) EXPECT_TRUE(p.grad().defined());
}

TEST(RefineHead, LayersAndParameterNames) {
  RefineHead head;
  EXPECT_EQ(head->options.roi, 64);
  std::vector<std::string> names;
  std::int64_t count = 0;
  for (const auto& p : head->named_parameters()) {
    names.push_back(p.key());
    count += p.value().numel();
  }
  EXPECT_EQ(names.front(), "net.0.conv.weight");
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"net.4.weight", "net.4.bias"}));
  // 97·64·9 + 128, 3 · (64·64·9 + 128), 64 + 1
  EXPECT_EQ(count, 167041);
}

}  // namespace
