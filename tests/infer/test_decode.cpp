/*
 * Checks the anchor and decoding helpers on small hand-computed tensors: make_anchors yields cell
 * centres and per-anchor strides, decode_boxes turns softplus distances into boxes, and
 * decode_points adds stride-scaled offsets to the anchors, each refusing a mismatched shape.
 */
#include "nemrak/infer/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <ATen/ATen.h>

#include "expect_error.hpp"
#include "nemrak/utils/errors.hpp"

namespace {

using nemrak::infer::decode_boxes;
using nemrak::infer::decode_points;
using nemrak::infer::make_anchors;

// Builds a float tensor with `width` columns from a flat list.
at::Tensor rows(const std::vector<float>& v, std::int64_t width) {
  return at::tensor(v).reshape({-1, width});
}

TEST(Decode, AnchorsAreCellCentresRowMajorPerLevel) {
  // Level 0 is 2 rows by 3 columns at stride 8, level 1 is one cell at stride 16: seven anchors,
  // each at ((x + 0.5) · stride, (y + 0.5) · stride), with x varying fastest.
  const auto [points, strides] = make_anchors({{2, 3}, {1, 1}}, {8, 16}, at::kCPU);
  EXPECT_TRUE(at::equal(points, rows({4, 4, 12, 4, 20, 4, 4, 12, 12, 12, 20, 12, 8, 8}, 2)));
  EXPECT_TRUE(at::equal(strides, rows({8, 8, 8, 8, 8, 8, 16}, 1)));
  EXPECT_EQ(points.scalar_type(), at::kFloat);
  EXPECT_EQ(nemrak::infer::STRIDES, (std::vector<std::int64_t>{8, 16, 32}));
  EXPECT_ERROR(make_anchors({{2, 2}}, {8, 16}, at::kCPU), ValueError,
               "expected one stride per level (1), got 2");
}

// softplus(raw) = d
float raw_for(float d) { return std::log(std::expm1(d)); }

struct BoxCase {
  double offset;
  std::vector<float> box;
};

TEST(Decode, BoxesAreStrideScaledDistancesAroundTheShiftedPoint) {
  // Anchor (12, 4) at stride 8; distances left 1, top 2, right 0.5, bottom 3 strides.
  const at::Tensor points = rows({12, 4}, 2);
  const at::Tensor strides = rows({8}, 1);
  at::Tensor raw = at::tensor(std::vector<float>{raw_for(1), raw_for(2), raw_for(0.5f), raw_for(3)})
                       .reshape({1, 1, 4})
                       .requires_grad_(true);
  // With offset 0 the point is (12, 4): 12 − 8 = 4, 4 − 16 = −12, 12 + 4 = 16, 4 + 24 = 28; offset
  // 0.5 shifts it by half a stride to (16, 8).
  for (const BoxCase& c : std::vector<BoxCase>{{0.0, {4, -12, 16, 28}}, {0.5, {8, -8, 20, 32}}}) {
    const at::Tensor boxes = decode_boxes(raw, points, strides, c.offset);
    EXPECT_TRUE(at::allclose(boxes, at::tensor(c.box).reshape({1, 1, 4}), 0, 1e-5))
        << c.offset << "\n"
        << boxes;
  }
  // The decode must stay differentiable with respect to the raw distances.
  decode_boxes(raw, points, strides).sum().backward();
  EXPECT_TRUE(raw.grad().defined());
  EXPECT_ERROR(decode_boxes(at::zeros({1, 2, 4}), points, strides), ValueError,
               "box_raw must be (B, 1, 4), got (1, 2, 4)");
}

TEST(Decode, PointsAreAnchorPlusStrideScaledOffsets) {
  const at::Tensor points = rows({4, 4, 8, 8}, 2);
  const at::Tensor strides = at::tensor(std::vector<float>{8, 16});  // (A,) is accepted too
  const at::Tensor raw =
      at::tensor(std::vector<float>{0, 0, 1, -1, 0.5f, 0.5f, -2, 0}).reshape({1, 2, 4});
  // Each of the two points per anchor is anchor + raw · stride: anchor (4, 4) with offset (1, −1)
  // at stride 8 gives (12, −4); anchor (8, 8) with (−2, 0) at stride 16 gives (−24, 8).
  const at::Tensor pts = decode_points(raw, points, strides, 2);
  ASSERT_EQ(pts.sizes(), (at::IntArrayRef{1, 2, 2, 2}));
  EXPECT_TRUE(at::equal(
      pts, at::tensor(std::vector<float>{4, 4, 12, -4, 16, 16, -24, 8}).reshape({1, 2, 2, 2})));
  // Three points need 2 · 3 = 6 raw columns per anchor.
  EXPECT_ERROR(decode_points(raw, points, strides, 3), ValueError,
               "raw must be (B, 2, 6), got (1, 2, 4)");
}

}  // namespace
