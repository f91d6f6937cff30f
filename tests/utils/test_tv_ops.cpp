/*
 * Checks the torchvision-style box operations nms, batched_nms and roi_align. NMS cases build (N,
 * 4) corner boxes with box_rows and read the kept indices back through as_vector. roi_align cases
 * sample a column ramp whose value equals the x coordinate, so each bilinear sample reads off
 * directly as a position. Further tests cover empty inputs, negative coordinates, many boxes,
 * gradients and rejected ROI tables.
 */
#include "nemrak/utils/tv_ops.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include <ATen/ATen.h>

#include "expect_error.hpp"
#include "nemrak/utils/errors.hpp"

namespace {

using nemrak::utils::batched_nms;
using nemrak::utils::nms;
using nemrak::utils::roi_align;

// Groups a flat list of x1, y1, x2, y2 values into rows of four; the -1 lets the row count follow
// from the length.
at::Tensor box_rows(const std::vector<float>& v) { return at::tensor(v).reshape({-1, 4}); }

std::vector<std::int64_t> as_vector(const at::Tensor& t) {
  // The raw pointer walk needs dense storage, so the tensor is made contiguous first; a slice
  // might not be.
  const at::Tensor c = t.contiguous();
  return {c.data_ptr<std::int64_t>(), c.data_ptr<std::int64_t>() + c.numel()};
}

struct NmsCase {
  const char* name;
  std::vector<float> boxes;
  std::vector<float> scores;
  double iou;
  std::vector<std::int64_t> keep;
};

// The pair of boxes has areas 100 and 50, with the smaller inside the larger, so IoU is 50 / 100.
// Only an IoU strictly above the threshold suppresses a box.
TEST(TvOps, NmsKeepsByFallingScoreAndDropsOnlyAboveThreshold) {
  // (0,0,10,10) and (0,0,10,5) overlap with IoU exactly 0.5.
  const std::vector<NmsCase> cases = {
      {"disjoint, score order",
       {0, 0, 1, 1, 5, 5, 6, 6, 9, 9, 10, 10},
       {0.3f, 0.9f, 0.5f},
       0.5,
       {1, 2, 0}},
      {"iou equal to threshold kept", {0, 0, 10, 10, 0, 0, 10, 5}, {0.9f, 0.8f}, 0.5, {0, 1}},
      {"iou above threshold dropped", {0, 0, 10, 10, 0, 0, 10, 5}, {0.9f, 0.8f}, 0.49, {0}},
      {"lower score suppressed", {0, 0, 10, 10, 0, 0, 10, 5}, {0.7f, 0.8f}, 0.49, {1}},
  };
  for (const auto& c : cases) {
    // Kept indices come back in order of falling score, not in input order.
    EXPECT_EQ(as_vector(nms(box_rows(c.boxes), at::tensor(c.scores), c.iou)), c.keep) << c.name;
  }
  // Empty inputs still give an int64 tensor, so the result can always be used as an index.
  const at::Tensor none = nms(at::empty({0, 4}), at::empty({0}), 0.5);
  EXPECT_EQ(none.numel(), 0);
  EXPECT_EQ(none.scalar_type(), at::kLong);
}

TEST(TvOps, BatchedNmsSeparatesGroups) {
  const at::Tensor boxes = box_rows({0, 0, 10, 10, 0, 0, 10, 10, 1, 0, 10, 10});
  const at::Tensor scores = at::tensor(std::vector<float>{0.9f, 0.8f, 0.7f});
  // Boxes 0 and 1 are identical but in different groups, so both survive. Box 2 has area 90, all
  // of it inside box 0, giving IoU 90 / 100 = 0.9 within the same group, so it is dropped.
  EXPECT_EQ(
      as_vector(batched_nms(boxes, scores, at::tensor(std::vector<std::int64_t>{0, 1, 0}), 0.5)),
      (std::vector<std::int64_t>{0, 1}));
  // With a single group, box 0 suppresses both of the others.
  EXPECT_EQ(
      as_vector(batched_nms(boxes, scores, at::tensor(std::vector<std::int64_t>{0, 0, 0}), 0.5)),
      (std::vector<std::int64_t>{0}));
  EXPECT_EQ(batched_nms(at::empty({0, 4}), at::empty({0}), at::empty({0}, at::kLong), 0.5).numel(),
            0);
  // Negative coordinates: with the largest coordinate at -1, shifting class 1
  // by (largest + 1) would not move it at all and class 0 would suppress it.
  const at::Tensor negative = box_rows({-10, -10, -1, -1, -10, -10, -1, -1});
  // Both boxes must survive because they are in different classes, even though every coordinate is
  // negative.
  EXPECT_EQ(as_vector(batched_nms(negative, at::tensor(std::vector<float>{0.9f, 0.8f}),
                                  at::tensor(std::vector<std::int64_t>{0, 1}), 0.5)),
            (std::vector<std::int64_t>{0, 1}));
}

TEST(TvOps, BatchedNmsOnManyBoxesGroupByGroup) {
  // Over 4000 coordinates the groups are suppressed one by one; the result is
  // still one index per survivor, by falling score.
  constexpr std::int64_t n = 1000;
  std::vector<float> coords;
  std::vector<float> scores;
  std::vector<std::int64_t> groups;
  for (std::int64_t i = 0; i < n; ++i) {
    const float x = 10.0f * static_cast<float>(i);
    coords.insert(coords.end(), {x, 0, x + 8, 8});
    // Scores rise with i, from 0.5 to about 0.8996, so the last original scores highest and the
    // two copies at 0.1 come last.
    scores.push_back(0.5f + 0.0004f * static_cast<float>(i));
    // Boxes are 8 wide on a 10-pixel pitch, so no two originals overlap and all of them survive.
    groups.push_back(i % 3);
  }
  coords.insert(coords.end(), {0, 0, 8, 8, 10, 0, 18, 8});  // copies of boxes 0 and 1
  scores.insert(scores.end(), {0.1f, 0.1f});
  groups.insert(groups.end(), {0, 2});  // same group as box 0, other group than box 1
  const at::Tensor keep =
      batched_nms(box_rows(coords), at::tensor(scores), at::tensor(groups), 0.5);
  const auto kept = as_vector(keep);
  // n originals plus one copy survive. The copy of box 0 shares its group and is suppressed. The
  // copy of box 1 is in group 2 while box 1 is in group 1, so it survives and, with score 0.1,
  // comes last.
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(n + 1));
  EXPECT_EQ(kept.front(), n - 1);
  EXPECT_EQ(kept.back(), n + 1);
  // The first n kept indices run from n - 1 down to 0, because scores fall as the index falls.
  EXPECT_TRUE(at::equal(keep.slice(0, 0, n), at::arange(n - 1, -1, -1, at::kLong)));
}

// A map whose value is its column index: bilinear samples return their x.
at::Tensor column_ramp(std::int64_t batch) {
  // expand only makes a broadcast view; contiguous() gives each batch its own storage, so an
  // in-place edit to one batch leaves the others alone.
  return at::arange(8, at::kFloat).expand({batch, 1, 8, 8}).contiguous();
}

struct RoiCase {
  const char* name;
  std::vector<float> roi;
  nemrak::utils::RoiAlignOptions options;
  std::vector<float> row;  // expected values of each output row
};

TEST(TvOps, RoiAlignSamplesBinCentres) {
  // For "aligned", the ROI's x range 2..6 is shifted by half a pixel to 1.5..5.5, so its two bins
  // have centres 2.5 and 4.5. Unaligned bins cover 2..6 with centres 3 and 5. Scaling 4..12 by 0.5
  // gives 2..6 again.
  const std::vector<RoiCase> cases = {
      {"aligned", {0, 2, 2, 6, 6}, {.aligned = true}, {2.5f, 4.5f}},
      {"not aligned", {0, 2, 2, 6, 6}, {}, {3.0f, 5.0f}},
      {"scaled", {0, 4, 4, 12, 12}, {.spatial_scale = 0.5, .aligned = true}, {2.5f, 4.5f}},
      {"one sample per bin", {0, 2, 2, 6, 6}, {.sampling_ratio = 1, .aligned = true}, {2.5f, 4.5f}},
  };
  const at::Tensor input = column_ramp(1);
  for (const auto& c : cases) {
    // One ROI on batch image 0 with a 2x2 output, so the result has shape (1, 1, 2, 2).
    const at::Tensor out = roi_align(input, at::tensor(c.roi).reshape({1, 5}), {2, 2}, c.options);
    ASSERT_EQ(out.sizes(), (at::IntArrayRef{1, 1, 2, 2})) << c.name;
    // Both output rows are equal because the ramp does not vary with y.
    const at::Tensor expected = at::tensor(c.row).expand({2, 2});
    EXPECT_TRUE(at::allclose(out[0][0], expected, 0, 1e-5)) << c.name << "\n" << out;
  }
}

TEST(TvOps, RoiAlignReadsTheImageOfEachRowAndBackpropagates) {
  at::Tensor input = column_ramp(2);
  // Image 1 is the ramp plus 100. The first ROI below reads image 1 and the second reads image 0.
  input[1] += 100;
  input.requires_grad_(true);
  const at::Tensor rois =
      at::tensor(std::vector<float>{1, 2, 2, 6, 6, 0, 2, 2, 6, 6}).reshape({2, 5});
  const at::Tensor out = roi_align(input, rois, {2, 2}, {.aligned = true});
  // The first ROI names image 1, so its first bin gives 2.5 + 100.
  EXPECT_FLOAT_EQ(out[0][0][0][0].item<float>(), 102.5f);
  EXPECT_FLOAT_EQ(out[1][0][0][0].item<float>(), 2.5f);
  out.sum().backward();
  // Inside the map the bilinear weights of every output sum to one.
  EXPECT_FLOAT_EQ(input.grad()[0].sum().item<float>(), 4.0f);
  EXPECT_FLOAT_EQ(input.grad()[1].sum().item<float>(), 4.0f);
}

TEST(TvOps, RoiAlignRejectsBatchIndexOutsideInput) {
  const at::Tensor input = column_ramp(2);
  // One past the end, a negative index and NaN all fail the range check.
  for (const float index : {2.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    const at::Tensor rois = at::tensor(std::vector<float>{index, 0, 0, 4, 4}).reshape({1, 5});
    SCOPED_TRACE(testing::Message() << index);
    EXPECT_ERROR(roi_align(input, rois, {2, 2}), IndexError,
                 "roi_align: batch index out of range for input with batch size 2");
  }
  // A table with only four columns has no batch-index column and is rejected.
  EXPECT_ERROR(roi_align(input, at::zeros({1, 4}), {2, 2}), ValueError,
               "roi_align: rois must be (K, 5)");
}

}  // namespace
