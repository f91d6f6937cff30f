/*
 * Tests mask_iou_matrix and SegmEval. mask_iou_matrix takes boolean masks (n, H, W) and (m, H, W)
 * and returns an (n, m) double matrix of intersection / (union + EPS), checked here against direct
 * pixel counts on grids whose pixel count is not a multiple of 64, beyond float32's exact integer
 * range, and for empty sides and shape errors. SegmEval accumulates, image by image, predicted
 * masks with scores and classes and ground-truth masks with classes and an optional boolean flag
 * per ground truth; compute returns a DetMapResult of per-class AP at 0.50 and over 0.50 to 0.95
 * plus their means.
 */
#include "nemrak/metrics/segm_eval.hpp"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "expect_error.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::metrics {
namespace {

// Masks of axis-aligned rectangles x1, y1, x2, y2 (half-open) on an h x w grid.
at::Tensor rects(std::int64_t h, std::int64_t w,
                 const std::vector<std::array<std::int64_t, 4>>& rs) {
  at::Tensor m = at::zeros({static_cast<std::int64_t>(rs.size()), h, w}, at::kBool);
  for (std::size_t i = 0; i < rs.size(); ++i) {
    const auto& r = rs[i];
    // Rows (dim 0) take y1 to y2 and columns (dim 1) take x1 to x2, both half-open, so {0, 0, 0,
    // 0} gives an empty mask.
    m[static_cast<std::int64_t>(i)].slice(0, r[1], r[3]).slice(1, r[0], r[2]).fill_(true);
  }
  return m;
}

TEST(MaskIouMatrix, Pairs) {
  struct Case {
    const char* name;
    std::array<std::int64_t, 4> pred, gt;
    double iou;
  };
  // 7 x 9 masks: 63 pixels, so the packed words have a partial tail.
  const Case cases[] = {
      {"identical", {0, 0, 9, 7}, {0, 0, 9, 7}, 63.0 / (63.0 + EPS)},
      {"disjoint", {0, 0, 2, 2}, {5, 5, 7, 7}, 0.0},
      {"both empty", {0, 0, 0, 0}, {0, 0, 0, 0}, 0.0},
      {"half of the ground truth", {0, 0, 2, 3}, {0, 0, 4, 3}, 6.0 / (12.0 + EPS)},
  };
  // EXPECT_EQ needs the exact double quotient: both empty gives 0 / EPS = 0, and the half case has
  // 2 · 3 = 6 shared pixels over a 4 · 3 = 12 pixel union.
  for (const Case& c : cases) {
    const at::Tensor m = mask_iou_matrix(rects(7, 9, {c.pred}), rects(7, 9, {c.gt}));
    EXPECT_EQ(m.scalar_type(), at::kDouble) << c.name;
    EXPECT_EQ(m.item<double>(), c.iou) << c.name;
  }
}

TEST(MaskIouMatrix, ManyMasksMatchDirectCounts) {
  // 33 predictions on a grid whose size is not a multiple of 64 pixels.
  std::vector<std::array<std::int64_t, 4>> preds, gts;
  // The 23 x 29 grid holds 667 pixels, 27 past the last multiple of 64, and the rectangles vary in
  // position and size per index.
  for (std::int64_t i = 0; i < 33; ++i) preds.push_back({i % 11, i % 7, 11 + i % 13, 9 + i % 10});
  for (std::int64_t j = 0; j < 5; ++j) gts.push_back({3 * j, j, 3 * j + 8, 2 * j + 12});
  const at::Tensor p = rects(23, 29, preds), g = rects(23, 29, gts);
  const at::Tensor m = mask_iou_matrix(p, g);
  ASSERT_EQ(m.sizes(), (at::IntArrayRef{33, 5}));
  for (std::int64_t i = 0; i < 33; ++i) {
    for (std::int64_t j = 0; j < 5; ++j) {
      const double inter = (p[i] & g[j]).sum().item<double>();
      // Reference union by inclusion-exclusion: |p| + |g| - |p & g|.
      const double uni = p[i].sum().item<double>() + g[j].sum().item<double>() - inter;
      EXPECT_EQ(m[i][j].item<double>(), inter / (uni + EPS)) << i << "," << j;
    }
  }
}

TEST(MaskIouMatrix, CountsStayExactBeyondFloat32Range) {
  // 2^24 + 1 foreground pixels: a float32 count would read 2^24.
  const std::int64_t side = 4097;
  at::Tensor p = at::zeros({1, side, side}, at::kBool);
  // 4097 · 4097 = 16785409 pixels leaves room for the first 2^24 + 1 of the flattened mask; g's
  // single pixel at (0, 0) lies inside them, so intersection 1 and union 16777217.
  p.view({1, -1}).slice(1, 0, (1 << 24) + 1).fill_(true);
  const at::Tensor g = at::zeros({1, side, side}, at::kBool);
  g[0][0][0] = true;
  EXPECT_DOUBLE_EQ(mask_iou_matrix(p, g).item<double>(), 1.0 / (16777217.0 + EPS));
}

TEST(MaskIouMatrix, EmptySidesAndShapeErrors) {
  // These pairs mix grid sizes (5 x 5 against 3 x 3, 3 x 3 against 4 x 4) without error, so the
  // shape check only bites when both sides have masks.
  EXPECT_EQ(
      mask_iou_matrix(at::zeros({0, 5, 5}, at::kBool), rects(3, 3, {{0, 0, 1, 1}, {0, 0, 2, 2}}))
          .sizes(),
      (at::IntArrayRef{0, 2}));
  EXPECT_EQ(mask_iou_matrix(rects(3, 3, {{0, 0, 1, 1}}), at::zeros({0, 4, 4}, at::kBool)).sizes(),
            (at::IntArrayRef{1, 0}));
  EXPECT_ERROR(
      mask_iou_matrix(at::zeros({1, 480, 640}, at::kBool), at::zeros({1, 240, 320}, at::kBool)),
      ValueError, "mask shapes disagree: pred (480, 640), gt (240, 320)");
}

TEST(SegmEval, AddChecksDimensionsFirst) {
  SegmEval s(1);
  // Scores and classes are empty while pred may hold masks, so the error in each case comes from
  // the mask dimensions before any length check; the message prints shapes as tuples, with "(0,)"
  // for one dimension.
  const at::Tensor none = at::zeros({0}, at::kLong), score = at::zeros({0}, at::kDouble);
  struct Case {
    at::Tensor pred, gt;
    const char* message;
  };
  const Case cases[] = {
      {at::zeros({0}), at::zeros({0, 4, 4}),
       "masks must be (n, H, W): got pred (0,), gt (0, 4, 4)"},
      {at::zeros({2, 4}), at::zeros({1, 4, 4}),
       "masks must be (n, H, W): got pred (2, 4), gt (1, 4, 4)"},
      {at::zeros({1, 4, 4}), at::zeros({1, 1, 4, 4}),
       "masks must be (n, H, W): got pred (1, 4, 4), gt (1, 1, 4, 4)"},
  };
  for (const Case& c : cases) {
    EXPECT_ERROR(s.add(c.pred, score, none, c.gt, none), ValueError, c.message);
  }
}

TEST(SegmEval, NonZeroValuesAreForeground) {
  // 255 and 0.3 both mark foreground; the prediction matches its ground truth.
  for (const at::ScalarType dtype : {at::kByte, at::kFloat}) {
    SegmEval s(1);
    const double value = dtype == at::kByte ? 255.0 : 0.3;
    // Multiplying the boolean mask cast to dtype by value gives 255 or 0.3 inside the rectangle
    // and 0 outside.
    const at::Tensor pred = rects(8, 8, {{0, 0, 4, 4}}).to(dtype) * value;
    s.add(pred, at::tensor(std::vector<double>{0.9}, at::kDouble), at::tensor({0}, at::kLong),
          rects(8, 8, {{0, 0, 4, 4}}), at::tensor({0}, at::kLong));
    EXPECT_NEAR(s.compute().map50_95, 1.0, 1e-12);
  }
}

// The detection reference set as rectangle masks on a 112 x 112 grid: pixel
// IoU equals box IoU up to EPS, so the hand-worked AP values carry over
// (class 0: 74.2 / 101 at 0.50-0.80, 47.2 / 101 above; class 1: 1).
TEST(SegmEval, HandWorkedReference) {
  using R = std::array<std::int64_t, 4>;
  SegmEval s(3);
  // Image 1, class 0: two copies of the first ground truth (0.9 and 0.8) and a 9 x 9 box inside
  // the 10 x 10 one at x 20 to 30, IoU 81 / 100 = 0.81, so it matches at the seven thresholds 0.50
  // to 0.80 only.
  s.add(rects(112, 112,
              {R{0, 0, 10, 10}, R{0, 0, 10, 10}, R{21, 0, 30, 9}, R{40, 40, 60, 60},
               R{40, 40, 60, 60}, R{0, 20, 10, 30}}),
        at::tensor(std::vector<double>{0.9, 0.8, 0.7, 0.99, 0.98, 0.95}, at::kDouble),
        at::tensor({0, 0, 0, 1, 1, 1}, at::kLong),
        rects(112, 112, {R{0, 0, 10, 10}, R{20, 0, 30, 10}, R{0, 20, 10, 30}, R{40, 40, 60, 60}}),
        at::tensor({0, 0, 1, 1}, at::kLong),
        at::tensor(std::vector<std::uint8_t>{0, 0, 0, 1}).to(at::kBool));
  s.add(rects(112, 112, {R{100, 100, 110, 110}, R{0, 0, 10, 10}, R{0, 0, 10, 10}}),
        at::tensor(std::vector<double>{0.85, 0.5, 0.9}, at::kDouble),
        at::tensor({0, 0, 2}, at::kLong), rects(112, 112, {R{0, 0, 10, 10}, R{0, 0, 10, 10}}),
        at::tensor({0, 2}, at::kLong), at::tensor(std::vector<std::uint8_t>{0, 1}).to(at::kBool));
  const DetMapResult r = s.compute();
  EXPECT_NEAR(r.ap50[0], 74.2 / 101, 1e-12);
  // The ten thresholds average to (7 · 74.2 + 3 · 47.2) / 10 / 101 = 661 / 1010.
  EXPECT_NEAR(r.ap50_95[0], 661.0 / 1010, 1e-12);
  // Class 1 reaches AP 1 though two of its predictions lie on its flagged ground truth.
  EXPECT_NEAR(r.ap50_95[1], 1.0, 1e-12);
  // (74.2 / 101 + 1) / 2 = 87.6 / 101: the mean covers classes 0 and 1, leaving out class 2, whose
  // only ground truth is flagged.
  EXPECT_NEAR(r.map50, 87.6 / 101, 1e-12);
}

}  // namespace
}  // namespace nemrak::metrics
