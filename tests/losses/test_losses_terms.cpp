// The keypoint, visibility, polyline, tag, prototype-mask and refine terms,
// called directly on hand-built outputs and foreground anchors.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "expect_error.hpp"
#include "losses/criterion_fixtures.hpp"
#include "losses/losses_detail.hpp"
#include "nemrak/losses/losses.hpp"

namespace {

using nemrak::data::Batch;
using nemrak::losses::dice_loss;
using nemrak::losses::MultiTaskCriterion;
using nemrak::losses::detail::jitter_rois;
using nemrak::models::RawOutputs;
using nemrak::test::make_taxonomy;
using json = nlohmann::ordered_json;

// The binary cross-entropy of a zero logit is ln 2 for any target, since softplus(0) - t * 0 = log
// 2. Several expected values below rest on that.
const double LN2 = std::log(2.0);

// int64 index tensors, the dtype every call here passes to the criterion's index arguments.
at::Tensor longs(std::vector<std::int64_t> v) { return at::tensor(v, at::kLong); }
// Built as uint8 first and then cast, so the 0/1 literals become a bool mask.
at::Tensor flags(std::vector<std::uint8_t> v) { return at::tensor(v).to(at::kBool); }
at::Tensor floats(std::vector<float> v) { return at::tensor(v); }

// Builds a one-class criterion whose keypoint and polyline tasks are enabled only by a positive
// count. A zero count still goes into the config, so the term functions can be called directly on
// width-0 outputs.
MultiTaskCriterion criterion(std::int64_t num_kpts, std::int64_t n_pline) {
  const json tasks = {{"keypoint", {{"enabled", num_kpts > 0}, {"num_kpts", num_kpts}}},
                      {"polyline", {{"enabled", n_pline > 0}, {"n_points", n_pline}}}};
  return MultiTaskCriterion(json{{"nc", 1}, {"tasks", tasks}},
                            make_taxonomy(json::array({{{"name", "thing"}}})));
}

// The gradient of `loss` into `t` is defined and zero everywhere.
void expect_connected_zero(const at::Tensor& loss, const at::Tensor& t) {
  // Every term must return a zero-dimensional scalar, even when nothing is selected.
  EXPECT_EQ(loss.dim(), 0);
  EXPECT_EQ(loss.item<double>(), 0.0);
  // retain_graph keeps the graph alive, so the same loss can then be checked against a second
  // input, as the keypoint and mask cases do. allow_unused is left off, so a loss that never
  // touches `t` makes grad throw instead of passing.
  const at::Tensor g = torch::autograd::grad({loss}, {t}, {}, /*retain_graph=*/true)[0];
  ASSERT_TRUE(g.defined());
  EXPECT_EQ(g.abs().sum().item<double>(), 0.0);
}

// ---------------------------------------------------------------------------
// Keypoints: one anchor at (100, 100), stride 8, matched to a row with box
// (80, 80, 120, 130) and sigma 0.05 (the default).

struct KptCase {
  const char* name;
  // Per keypoint: two location values, then a visibility logit. The gradient case below puts the
  // visibility gradient on the third.
  std::vector<float> raw;  // 3 per keypoint
  std::vector<float> gt;   // x, y, v per keypoint
  // Expected location and visibility terms, checked to 1e-5.
  double loc, vis;
};

// "one occluded" gives the same location term as "one visible", so v = 1 counts for location like
// v = 2, while v = 0 drops it to 0. Visibility averages over all K keypoints, unlabelled ones
// included with target 0. For "second unlabelled" that is (ln 2 + softplus(2)) / 2 = (0.693147 +
// 2.126928) / 2 = 1.410038.
TEST(KeypointLoss, WorkedValues) {
  const KptCase cases[] = {
      {"one visible", {0.5f, -0.25f, 0.0f}, {107, 102, 2}, 0.487099, 0.693147},
      {"one occluded", {0.5f, -0.25f, 0.0f}, {107, 102, 1}, 0.487099, 0.693147},
      {"second unlabelled",
       {0.5f, -0.25f, 0.0f, 0, 0, 2.0f},
       {107, 102, 2, 0, 0, 0},
       0.487099,
       1.410038},
      {"none labelled", {0.5f, -0.25f, 0.0f}, {107, 102, 0}, 0.0, 0.693147},
  };
  for (const KptCase& c : cases) {
    // K comes from the raw width, at three values a keypoint. It sizes both the criterion and the
    // ground truth.
    const auto k = static_cast<std::int64_t>(c.raw.size() / 3);
    MultiTaskCriterion crit = criterion(k, 0);
    RawOutputs preds;
    // Shape (image, anchor, 3K). requires_grad lets the last check in the loop see that both terms
    // stay in the graph.
    preds.kpt_raw = floats(c.raw).reshape({1, 1, 3 * k}).requires_grad_();
    Batch batch;
    // The single ground-truth row is flagged valid, and its image is flagged as having keypoints.
    // Both gates matter, as the next cases show.
    batch.kpt_valid = flags({1}).reshape({1, 1});
    batch.has_keypoint = flags({1});
    batch.gt_kpts = floats(c.gt).reshape({1, 1, k, 3});
    // Box and class 0 of the row the match points at; class 0 is the criterion's only class.
    batch.gt_boxes = floats({80, 80, 120, 130}).reshape({1, 1, 4});
    batch.gt_cls = longs({0}).reshape({1, 1});
    // Anchor point (100, 100) with stride 8, then three index tensors with one entry per
    // foreground match. The single match here uses index 0 in each.
    const auto [loc, vis] =
        crit->_kpt_loss(preds, batch, floats({100, 100}).reshape({1, 2}),
                        floats({8}).reshape({1, 1}), longs({0}), longs({0}), longs({0}));
    EXPECT_NEAR(loc.item<double>(), c.loc, 1e-5) << c.name;
    EXPECT_NEAR(vis.item<double>(), c.vis, 1e-5) << c.name;
    // Both terms must stay differentiable, including the zero location term of "none labelled".
    EXPECT_TRUE(loc.requires_grad() && vis.requires_grad()) << c.name;
  }
}

TEST(KeypointLoss, ZeroVisibilityLogitsGetTheSigmoidGradient) {
  // K = 2, both visibility logits 0, the first keypoint labelled: the mean of
  // the two cross-entropies moves them by (sigmoid(0) - t) / 2.
  MultiTaskCriterion crit = criterion(2, 0);
  RawOutputs preds;
  // The first keypoint's location values are nonzero but get no gradient from the visibility term,
  // so the first two gradient entries are 0.
  preds.kpt_raw = floats({0.5f, -0.25f, 0, 0, 0, 0}).reshape({1, 1, 6}).requires_grad_();
  Batch batch;
  batch.kpt_valid = flags({1}).reshape({1, 1});
  batch.has_keypoint = flags({1});
  batch.gt_kpts = floats({107, 102, 2, 0, 0, 0}).reshape({1, 1, 2, 3});
  batch.gt_boxes = floats({80, 80, 120, 130}).reshape({1, 1, 4});
  batch.gt_cls = longs({0}).reshape({1, 1});
  const at::Tensor vis =
      crit->_kpt_loss(preds, batch, floats({100, 100}).reshape({1, 2}), floats({8}).reshape({1, 1}),
                      longs({0}), longs({0}), longs({0}))
          .second;
  // Both visibility logits are 0, so each cross-entropy is ln 2, and so is their mean.
  EXPECT_NEAR(vis.item<double>(), LN2, 1e-6);
  const at::Tensor g = torch::autograd::grad({vis}, {preds.kpt_raw})[0];
  // (0.5 - 1) / 2 = -0.25 on the labelled keypoint's logit and (0.5 - 0) / 2 = 0.25 on the
  // unlabelled one's.
  EXPECT_TRUE(at::allclose(g, floats({0, 0, -0.25f, 0, 0, 0.25f}).reshape({1, 1, 6}))) << g;
}

// Each case removes one condition a match needs: a foreground index, a source flagged for
// keypoints, or a row flagged valid.
TEST(KeypointLoss, NothingSelectedGivesConnectedZeros) {
  struct Case {
    const char* name;
    bool fg, has_keypoint, kpt_valid;
  };
  const Case cases[] = {{"no foreground", false, true, true},
                        {"source without keypoints", true, false, true},
                        {"row without keypoints", true, true, false}};
  for (const Case& c : cases) {
    MultiTaskCriterion crit = criterion(1, 0);
    RawOutputs preds;
    preds.kpt_raw = at::ones({1, 1, 3}).requires_grad_();
    Batch batch;
    batch.kpt_valid = flags({c.kpt_valid}).reshape({1, 1});
    batch.has_keypoint = flags({c.has_keypoint});
    // An empty index tensor means zero matches; the same tensor fills all three index arguments.
    const at::Tensor fg = c.fg ? longs({0}) : longs({});
    const auto [loc, vis] =
        crit->_kpt_loss(preds, batch, at::zeros({1, 2}), at::ones({1, 1}), fg, fg, fg);
    SCOPED_TRACE(c.name);
    // Both terms must be exact scalar zeros that still reach kpt_raw through autograd.
    expect_connected_zero(loc, preds.kpt_raw);
    expect_connected_zero(vis, preds.kpt_raw);
  }
}

TEST(KeypointLoss, NoKeypointsAndMismatchedCounts) {
  Batch batch;
  batch.kpt_valid = flags({1}).reshape({1, 1});
  batch.has_keypoint = flags({1});
  batch.gt_boxes = floats({80, 80, 120, 130}).reshape({1, 1, 4});
  batch.gt_cls = longs({0}).reshape({1, 1});
  const at::Tensor one = longs({0});
  // A keypoint output of width 0 would average an empty visibility term.
  RawOutputs empty;
  // With num_kpts 0 and width-0 outputs, both terms must come back as connected zeros.
  empty.kpt_raw = at::zeros({1, 1, 0}).requires_grad_();
  batch.gt_kpts = at::zeros({1, 1, 0, 3});
  const auto [loc, vis] =
      criterion(0, 0)->_kpt_loss(empty, batch, at::zeros({1, 2}), at::ones({1, 1}), one, one, one);
  expect_connected_zero(vis, empty.kpt_raw);
  expect_connected_zero(loc, empty.kpt_raw);

  RawOutputs preds;
  // Six raw values fit num_kpts 2, so the error below concerns gt_kpts alone.
  preds.kpt_raw = at::zeros({1, 1, 6});
  batch.gt_kpts = at::zeros({1, 1, 3, 3});
  // Three ground-truth keypoints against num_kpts 2 are rejected, with the full shape in the
  // message.
  EXPECT_ERROR(
      criterion(2, 0)->_kpt_loss(preds, batch, at::zeros({1, 2}), at::ones({1, 1}), one, one, one),
      ValueError,
      "gt_kpts of shape (1, 1, 3, 3) does not hold the criterion's num_kpts 2 keypoints "
      "per row");
  batch.gt_kpts = at::zeros({1, 1, 2, 3});
  // The ground truth now fits; width 9 holds three values for three keypoints, not for the
  // criterion's two.
  preds.kpt_raw = at::zeros({1, 1, 9});
  EXPECT_ERROR(
      criterion(2, 0)->_kpt_loss(preds, batch, at::zeros({1, 2}), at::ones({1, 1}), one, one, one),
      ValueError,
      "kpt_raw of shape (1, 1, 9) does not hold 3 values for each of num_kpts 2 keypoints");
}

// ---------------------------------------------------------------------------
// Polylines: one anchor at (4, 4), stride 8; raw = (point - anchor) / stride.

TEST(PolylineLoss, EitherEndFirst) {
  // Each case costs the cheaper of the two point orders.
  struct Case {
    const char* name;
    std::vector<float> pred, gt;  // x, y per point
    double expected;
  };
  // "reversed exactly" costs 0 only because the reversed order is tried. "forward closer" keeps
  // the forward order, whose two half-stride errors give 0.0625; reversing would pair points far
  // apart. "half a stride off" costs a quarter of "one stride off", so at these sizes the cost
  // grows with the square of the error in strides.
  const Case cases[] = {
      {"reversed exactly", {0, 0, 16, 0}, {16, 0, 0, 0}, 0.0},
      {"forward closer", {4, 0, 16, 4}, {0, 0, 16, 0}, 0.0625},
      {"three points", {0, 0, 8, 0, 16, 0}, {0, 4, 8, 4, 16, 4}, 0.0625},
      {"one stride off", {8, 0}, {0, 0}, 0.25},
      {"half a stride off", {4, 0}, {0, 0}, 0.0625},
  };
  for (const Case& c : cases) {
    // n points from the prediction's length, at two coordinates a point.
    const auto n = static_cast<std::int64_t>(c.pred.size() / 2);
    MultiTaskCriterion crit = criterion(0, n);
    RawOutputs preds;
    // Encodes each coordinate as (value - 4) / 8, using the anchor and stride passed below; 16
    // becomes 1.5 and 0 becomes -0.5.
    preds.pline_raw =
        ((floats(c.pred).reshape({n, 2}) - 4) / 8).reshape({1, 1, 2 * n}).requires_grad_();
    Batch batch;
    batch.pline_valid = flags({1}).reshape({1, 1});
    batch.has_polyline = flags({1});
    // Ground truth in pixels, shape (image, row, n, 2).
    batch.gt_plines = floats(c.gt).reshape({1, 1, n, 2});
    const at::Tensor loss =
        crit->_pline_loss(preds, batch, floats({4, 4}).reshape({1, 2}), floats({8}).reshape({1, 1}),
                          longs({0}), longs({0}), longs({0}));
    EXPECT_NEAR(loss.item<double>(), c.expected, 1e-6) << c.name;
  }
}

TEST(PolylineLoss, EmptyCasesAndMismatchedCounts) {
  Batch batch;
  batch.pline_valid = flags({1}).reshape({1, 1});
  // The image has no polylines, so the first call gives a connected zero even though the match
  // indices are set.
  batch.has_polyline = flags({0});
  batch.gt_plines = at::zeros({1, 1, 2, 2});
  const at::Tensor one = longs({0});
  RawOutputs preds;
  preds.pline_raw = at::ones({1, 1, 4}).requires_grad_();
  const at::Tensor pts = at::zeros({1, 2}), strides = at::ones({1, 1});
  expect_connected_zero(criterion(0, 2)->_pline_loss(preds, batch, pts, strides, one, one, one),
                        preds.pline_raw);
  // An empty selection also gives a connected zero.
  expect_connected_zero(
      criterion(0, 2)->_pline_loss(preds, batch, pts, strides, longs({}), longs({}), longs({})),
      preds.pline_raw);

  batch.has_polyline = flags({1});
  RawOutputs no_points;
  // With n_pline 0 and width-0 outputs, the term must still return a connected zero.
  no_points.pline_raw = at::zeros({1, 1, 0}).requires_grad_();
  batch.gt_plines = at::zeros({1, 1, 0, 2});
  expect_connected_zero(criterion(0, 0)->_pline_loss(no_points, batch, pts, strides, one, one, one),
                        no_points.pline_raw);

  // Three ground-truth points against n_pline 2 raise a ValueError naming the shape.
  batch.gt_plines = at::zeros({1, 1, 3, 2});
  EXPECT_ERROR(criterion(0, 2)->_pline_loss(preds, batch, pts, strides, one, one, one), ValueError,
               "gt_plines of shape (1, 1, 3, 2) does not hold the criterion's n_pline 2 points per "
               "row");
}

// ---------------------------------------------------------------------------
// Image tags

TEST(TagLoss, WorkedValues) {
  struct Case {
    const char* name;
    std::vector<float> logits, gt;
    std::vector<std::uint8_t> has_tags;
    double expected;
  };
  // "plus an image without tags" drops the second image, whose logits 5 and -5 would otherwise
  // cost against targets 1, 1. "two images" is (softplus(-2) + softplus(-1) + softplus(0.5) +
  // softplus(-1.5)) / 4 = (0.126928 + 0.313262 + 0.974077 + 0.201413) / 4 = 0.403920. "no tag set"
  // still counts: (softplus(1) + softplus(-1)) / 2 = (1.313262 + 0.313262) / 2.
  const Case cases[] = {
      {"one image", {0, 0}, {1, 0}, {1}, LN2},
      {"plus an image without tags", {0, 0, 5, -5}, {1, 0, 1, 1}, {1, 0}, LN2},
      {"two images", {2, -1, 0.5, 1.5}, {1, 0, 0, 1}, {1, 1}, 0.403920},
      {"no tag set", {1, -1}, {0, 0}, {1}, 0.813262},
  };
  MultiTaskCriterion crit = criterion(0, 0);
  for (const Case& c : cases) {
    // The batch size comes from has_tags. The -1 reshapes give each image logits.size / b tags.
    const auto b = static_cast<std::int64_t>(c.has_tags.size());
    RawOutputs preds;
    preds.tag_logits = floats(c.logits).reshape({b, -1});
    Batch batch;
    batch.has_tags = flags(c.has_tags);
    batch.gt_tags = floats(c.gt).reshape({b, -1});
    EXPECT_NEAR(crit->_tag_loss(preds, batch).item<double>(), c.expected, 1e-6) << c.name;
  }
}

TEST(TagLoss, ZeroLogitsGetTheSigmoidGradient) {
  // Logits (0, 0) against (1, 0), averaged over two entries; an image without
  // tags gets no gradient.
  MultiTaskCriterion crit = criterion(0, 0);
  RawOutputs preds;
  preds.tag_logits = at::zeros({2, 2}).requires_grad_();
  Batch batch;
  batch.has_tags = flags({1, 0});
  batch.gt_tags = floats({1, 0, 1, 1}).reshape({2, 2});
  const at::Tensor loss = crit->_tag_loss(preds, batch);
  EXPECT_NEAR(loss.item<double>(), LN2, 1e-6);
  const at::Tensor g = torch::autograd::grad({loss}, {preds.tag_logits})[0];
  // -0.25 = (0.5 - 1) / 2 and 0.25 = (0.5 - 0) / 2; the untagged image's row stays 0.
  EXPECT_TRUE(at::allclose(g, floats({-0.25f, 0.25f, 0, 0}).reshape({2, 2}))) << g;
}

TEST(TagLoss, EmptyCasesAndMismatchedWidth) {
  MultiTaskCriterion crit = criterion(0, 0);
  RawOutputs preds;
  Batch batch;
  preds.tag_logits = at::ones({2, 2}).requires_grad_();
  // No image carries tags, so nothing is selected.
  batch.has_tags = flags({0, 0});
  batch.gt_tags = at::ones({2, 2});
  expect_connected_zero(crit->_tag_loss(preds, batch), preds.tag_logits);

  // A label space without tags: nothing to average.
  preds.tag_logits = at::zeros({2, 0}).requires_grad_();
  batch.has_tags = flags({1, 1});
  batch.gt_tags = at::zeros({2, 0});
  expect_connected_zero(crit->_tag_loss(preds, batch), preds.tag_logits);

  // Three logits against one target per image are rejected with both shapes in the message.
  preds.tag_logits = at::zeros({2, 3});
  batch.gt_tags = at::zeros({2, 1});
  EXPECT_ERROR(crit->_tag_loss(preds, batch), ValueError,
               "gt_tags of shape (2, 1) does not match tag_logits of shape (2, 3)");
}

// ---------------------------------------------------------------------------
// Prototype masks

struct MaskInputs {
  RawOutputs preds;
  Batch batch;
};

// One image, one prototype on an hm x wm grid, M rows all with masks, from a
// polygon source; coef of anchor a is coef[a].
MaskInputs mask_inputs(const at::Tensor& coef, const at::Tensor& protos, const at::Tensor& masks,
                       const at::Tensor& boxes) {
  MaskInputs in;
  // One coefficient per anchor for the single prototype, shape (1, A, 1). Both this and protos
  // require grad, so gradients can be taken into them.
  in.preds.coef = coef.reshape({1, -1, 1}).requires_grad_();
  in.preds.protos = protos.reshape({1, 1, protos.size(-2), protos.size(-1)}).requires_grad_();
  // M counts the rows from the boxes, at four coordinates each.
  const std::int64_t m = boxes.numel() / 4;
  // Every row is flagged as carrying a mask.
  in.batch.mask_valid = at::ones({1, m}, at::kBool);
  in.batch.has_polygon = flags({1});
  // Masks are stored as bytes, shape (1, M, H, W).
  in.batch.gt_masks = masks.reshape({1, m, masks.size(-2), masks.size(-1)}).to(at::kByte);
  in.batch.gt_boxes = boxes.reshape({1, m, 4});
  return in;
}

TEST(MaskLoss, CropsRoundBothEndsDown) {
  // 8 x 8 grid: the prototype is 2 on the expected crop cells and 0 elsewhere,
  // the mask 1 on them. Only a crop of exactly those cells costs softplus(-2).
  struct Case {
    const char* name;
    std::array<float, 4> box;               // input pixels; the grid is at stride 2
    std::vector<std::array<int, 2>> cells;  // row, column
  };
  // The box is halved onto the grid and both ends floored. (2, 2, 7, 7) spans 1 to 3.5, keeping
  // cells 1 and 2. (3, 5, 4, 6) spans columns 1.5 to 2 and rows 2.5 to 3, giving cell (2, 1). The
  // narrow box spans columns 4.2 to 4.7 yet keeps column 4. The box reaching columns 10 to 15
  // keeps the last column, 7.
  const Case cases[] = {
      {"one cell", {3, 5, 4, 6}, {{2, 1}}},
      {"narrow box", {8.4f, 4, 9.4f, 6}, {{2, 4}}},
      {"past the right edge", {20, 4, 30, 6}, {{2, 7}}},
      {"partial last cell left out", {2, 2, 7, 7}, {{1, 1}, {1, 2}, {2, 1}, {2, 2}}},
  };
  MultiTaskCriterion crit = criterion(0, 0);
  for (const Case& c : cases) {
    at::Tensor protos = at::zeros({8, 8}), mask = at::zeros({8, 8});
    for (const auto& [r, col] : c.cells) {
      protos[r][col] = 2.0;
      mask[r][col] = 1.0;
    }
    const MaskInputs in =
        mask_inputs(at::ones({1}), protos, mask, floats({c.box[0], c.box[1], c.box[2], c.box[3]}));
    const auto [loss, refine] =
        crit->_mask_loss(in.preds, in.batch, longs({0}), longs({0}), longs({0}));
    EXPECT_NEAR(loss.item<double>(), std::log1p(std::exp(-2.0)), 1e-6) << c.name;
    // Without a refine head, the refine term comes back undefined.
    EXPECT_FALSE(refine.defined());
  }
}

TEST(MaskLoss, ZeroMaskLogitsGetTheSigmoidGradient) {
  // Zero prototypes give zero logits. The crop is rows and columns 1 and 2;
  // its top row is inside the mask. Each crop cell's logit moves by
  // (sigmoid(0) - t) / 4, through a coefficient of 1; cells outside the crop
  // get nothing.
  at::Tensor mask = at::zeros({8, 8});
  // Row 1, columns 1 and 2: the top row of the crop.
  mask[1].slice(0, 1, 3).fill_(1.0);
  // Box (2, 2, 7, 7) gives the crop of rows and columns 1 and 2, as in the case above.
  MaskInputs in = mask_inputs(at::ones({1}), at::zeros({8, 8}), mask, floats({2, 2, 7, 7}));
  const at::Tensor loss =
      criterion(0, 0)->_mask_loss(in.preds, in.batch, longs({0}), longs({0}), longs({0})).first;
  // All logits are 0, so each of the four crop cells costs ln 2.
  EXPECT_NEAR(loss.item<double>(), LN2, 1e-6);
  const at::Tensor g = torch::autograd::grad({loss}, {in.preds.protos})[0].reshape({8, 8});
  at::Tensor want = at::zeros({8, 8});
  // -0.125 = (0.5 - 1) / 4 on the row inside the mask, and 0.125 on the row below it.
  want[1].slice(0, 1, 3).fill_(-0.125);
  want[2].slice(0, 1, 3).fill_(0.125);
  EXPECT_TRUE(at::allclose(g, want)) << g;
}

TEST(MaskLoss, NothingSelectedGivesConnectedZeros) {
  nemrak::models::heads::RefineHead head(2, 4, 4);
  // This criterion holds a refine head, so _mask_loss also returns a refine term.
  MultiTaskCriterion with_head(json{{"nc", 1}}, make_taxonomy(json::array({{{"name", "t"}}})),
                               nullptr, head);
  struct Case {
    const char* name;
    bool fg, has_polygon, mask_valid;
  };
  const Case cases[] = {{"no foreground", false, true, true},
                        {"source without polygons", true, false, true},
                        {"row without mask", true, true, false}};
  for (const Case& c : cases) {
    MaskInputs in =
        mask_inputs(at::ones({1}), at::ones({4, 4}), at::ones({4, 4}), floats({0, 0, 8, 8}));
    in.batch.has_polygon = flags({c.has_polygon});
    in.batch.mask_valid = flags({c.mask_valid}).reshape({1, 1});
    // f2 feeds the refine branch. With it set, the refine term must exist and must also be a
    // connected zero.
    in.preds.f2 = at::ones({1, 2, 4, 4}).requires_grad_();
    const at::Tensor fg = c.fg ? longs({0}) : longs({});
    SCOPED_TRACE(c.name);
    const auto [mask, refine] = with_head->_mask_loss(in.preds, in.batch, fg, fg, fg);
    // The mask term is checked against both coef and protos, which the retained graph allows.
    expect_connected_zero(mask, in.preds.coef);
    expect_connected_zero(mask, in.preds.protos);
    ASSERT_TRUE(refine.defined());
    expect_connected_zero(refine, in.preds.f2);
    in.preds.f2 = at::Tensor();  // no refine branch without f2
    EXPECT_FALSE(with_head->_mask_loss(in.preds, in.batch, fg, fg, fg).second.defined());
  }
}

TEST(MaskLoss, CapsTheInstancesAtRandom) {
  // Instance a costs softplus(coef[a]) = a + 1 on a 2 x 2 grid of zero masks.
  MultiTaskCriterion crit = criterion(0, 0);
  for (const std::int64_t n : {64, 65}) {
    const at::Tensor costs = at::arange(1, n + 1, at::kDouble);
    // log(expm1(c)) inverts softplus, so softplus(coef[a]) = a + 1.
    const at::Tensor coef = at::log(at::expm1(costs)).to(at::kFloat);
    // Protos of ones and all-zero masks make every cell of instance a cost softplus(coef[a])
    // against target 0. Its mean is therefore a + 1.
    const MaskInputs in = mask_inputs(coef, at::ones({2, 2}), at::zeros({n, 2, 2}),
                                      floats({0, 0, 4, 4}).repeat({n, 1}));
    // Each instance has its own anchor and row, all in image 0.
    const at::Tensor idx = at::arange(n, at::kLong);
    const auto run = [&](std::uint64_t seed) {
      // Reseeding before each call makes the random choice repeatable.
      at::manual_seed(seed);
      return crit->_mask_loss(in.preds, in.batch, at::zeros({n}, at::kLong), idx, idx)
          .first.item<double>();
    };
    const double loss = run(0);
    EXPECT_EQ(run(0), loss);
    if (n == 64) {
      // At 64 instances all are kept, and the mean of 1 to 64 is 32.5.
      EXPECT_NEAR(loss, 32.5, 1e-4);
      continue;
    }
    // The mean of 64 of the 65 costs: the one left out is a whole number.
    std::vector<double> left_out;
    // The 65 costs sum to 65 * 66 / 2 = 2145. So 2145 minus 64 times the mean is the cost of the
    // instance left out, which is its index plus 1.
    for (std::uint64_t seed = 0; seed < 6; ++seed) left_out.push_back(65 * 66 / 2 - 64 * run(seed));
    for (const double e : left_out) {
      // Float rounding of the coefficients leaves small errors, hence the 1e-2 tolerance.
      EXPECT_NEAR(e, std::nearbyint(e), 1e-2);
      EXPECT_GE(e, 1.0);
      EXPECT_LE(e, 65.0);
    }
    // Across six seeds at least two different instances are left out, so the choice depends on the
    // seed.
    EXPECT_NE(*std::min_element(left_out.begin(), left_out.end()),
              *std::max_element(left_out.begin(), left_out.end()));
  }
}

TEST(MaskLoss, RefineBranchTrainsHeadAndFeedsBack) {
  nemrak::models::heads::RefineHead head(2, 4, 4);
  // refine_jitter 0.2 turns on box jitter for the refine branch in training mode.
  MultiTaskCriterion crit(json{{"nc", 1}}, make_taxonomy(json::array({{{"name", "t"}}})),
                          json{{"refine_jitter", 0.2}}, head);
  at::manual_seed(3);
  at::Tensor mask = at::zeros({2, 8, 8});
  // Two rectangles, rows 1-4 by columns 2-5 and rows 3-7 by columns 0-2, one for each box below.
  mask[0].slice(0, 1, 5).slice(1, 2, 6).fill_(1);
  mask[1].slice(0, 3, 8).slice(1, 0, 3).fill_(1);
  MaskInputs in =
      mask_inputs(at::randn({2}), at::randn({8, 8}), mask, floats({4, 2, 12, 10, 0, 6, 6, 16}));
  in.preds.f2 = at::randn({1, 2, 8, 8}).requires_grad_();
  // Both matches are in image 0; anchors 0 and 1 go to rows 0 and 1.
  const at::Tensor fg = longs({0, 0}), rows = longs({0, 1});
  const auto run = [&](std::uint64_t seed) {
    at::manual_seed(seed);
    return crit->_mask_loss(in.preds, in.batch, fg, rows, rows).second;
  };

  const at::Tensor refine = run(0);
  ASSERT_TRUE(refine.defined());
  EXPECT_TRUE(std::isfinite(refine.item<double>()));
  // After backward, gradients must reach every head parameter and also f2, coef and protos. So the
  // refine term depends on the predicted masks as well as on the features.
  refine.backward();
  for (const auto& p : head->parameters()) ASSERT_TRUE(p.grad().defined());
  EXPECT_GT(in.preds.f2.grad().abs().sum().item<double>(), 0.0);
  EXPECT_GT(in.preds.coef.grad().abs().sum().item<double>(), 0.0);
  EXPECT_GT(in.preds.protos.grad().abs().sum().item<double>(), 0.0);

  // Jitter in training only: the same seed repeats it, evaluation mode skips it.
  EXPECT_EQ(run(1).item<double>(), run(1).item<double>());
  EXPECT_NE(run(1).item<double>(), run(2).item<double>());
  // In evaluation mode, seed 2 with jitter 0 must equal seed 1 with jitter 0.2, which holds only
  // if no jitter is drawn.
  crit->eval();
  const double eval_jitter = run(1).item<double>();
  crit->refine_jitter = 0.0;
  EXPECT_EQ(run(2).item<double>(), eval_jitter);
}

// ---------------------------------------------------------------------------
// The shared binary cross-entropy

TEST(BceLogits, StableValuesAndTheSigmoidGradientEverywhere) {
  // Zero logits with hard and soft targets, both signs, and logits far enough
  // out that exp(-x) or exp(x) would overflow a naive form.
  const at::Tensor x = floats({0, 0, 0, -0.0f, -2.5f, 3, -100, 100, 0.75f}).requires_grad_();
  // Targets also require grad, so the gradient with respect to them can be checked.
  const at::Tensor t = floats({0, 1, 0.3f, 1, 1, 0.2f, 0, 1, 0.6f}).requires_grad_();
  const at::Tensor loss = nemrak::losses::detail::bce_logits(x, t);
  const at::Tensor xd = x.detach().to(at::kDouble), td = t.detach().to(at::kDouble);
  // Reference values in float64 from ATen's unreduced cross-entropy with logits.
  const at::Tensor want = at::binary_cross_entropy_with_logits(xd, td, {}, {}, at::Reduction::None);
  EXPECT_TRUE(at::allclose(loss.to(at::kDouble), want, 1e-6, 1e-7)) << loss;
  const auto grads = torch::autograd::grad({loss.sum()}, {x, t});
  // d/dx = sigmoid(x) - t must hold even at x = ±100.
  EXPECT_TRUE(at::allclose(grads[0].to(at::kDouble), at::sigmoid(xd) - td, 1e-6, 1e-7)) << grads[0];
  // d/dt = -x, since the loss equals softplus(x) - t x.
  EXPECT_TRUE(at::allclose(grads[1].to(at::kDouble), -xd)) << grads[1];
}

// ---------------------------------------------------------------------------
// Dice and jitter

TEST(DiceLoss, Limits) {
  // Saturated logits that match all-zero or all-one targets give 0, so an empty target with an
  // empty prediction costs nothing.
  EXPECT_NEAR(dice_loss(at::full({1, 4}, -100.0), at::zeros({1, 4})).item<double>(), 0.0, 1e-6);
  EXPECT_NEAR(dice_loss(at::full({1, 4}, 100.0), at::ones({1, 4})).item<double>(), 0.0, 1e-6);
  // Targets all 0, p = 0.5 on 4 cells: 1 - 1 / (2 + 1); and a perfect row.
  const at::Tensor logits = at::stack({at::zeros({2, 2}), at::full({2, 2}, 100.0)});
  const at::Tensor targets = at::stack({at::zeros({2, 2}), at::ones({2, 2})});
  EXPECT_NEAR(dice_loss(logits, targets).item<double>(), (1 - 1.0 / 3) / 2, 1e-6);
}

TEST(JitterRois, BoundedSeededAndIdentityAtZero) {
  const at::Tensor boxes = floats({10, 20, 50, 40, 0, 0, 8, 100}).reshape({2, 4});
  // Zero jitter amounts return the boxes unchanged.
  EXPECT_TRUE(at::allclose(jitter_rois(boxes, 0.0, 0.0), boxes));
  at::manual_seed(5);
  // Default amounts; the same seed gives the same output.
  const at::Tensor a = jitter_rois(boxes);
  at::manual_seed(5);
  EXPECT_TRUE(at::equal(jitter_rois(boxes), a));
  // Only x is checked: the width changes by at most 10% of itself, and the centre moves by at most
  // 5% of the width.
  const at::Tensor w = boxes.select(1, 2) - boxes.select(1, 0);
  const at::Tensor w2 = a.select(1, 2) - a.select(1, 0);
  const at::Tensor shift =
      (a.select(1, 0) + a.select(1, 2) - boxes.select(1, 0) - boxes.select(1, 2)) / 2;
  EXPECT_TRUE(((w2 - w).abs() <= 0.1 * w + 1e-4).all().item<bool>());
  EXPECT_TRUE((shift.abs() <= 0.05 * w + 1e-4).all().item<bool>());
  // The defaults must actually move at least one coordinate.
  EXPECT_FALSE(at::allclose(a, boxes));
}

}  // namespace
