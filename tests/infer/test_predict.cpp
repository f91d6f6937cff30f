/*
 * Tests postprocess, which turns a model's per-anchor RawOutputs into one ImagePredictions per
 * image. Scores are the best class sigmoid above conf_thres, candidates are cut to pre_nms,
 * suppressed per class by IoU and cut to max_det, and then keypoints, polylines, tags and masks
 * are decoded for each kept row. The Outputs helper builds raw tensors backwards from the boxes a
 * test wants, so expected boxes are exact inputs. Other tests cover shape validation, empty
 * images, the coarse and refined mask paths and their crop rules, and agreement between a batch
 * and its images decoded one at a time.
 */
#include "nemrak/infer/predict.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <torch/nn/modules/conv.h>

#include "expect_error.hpp"
#include "infer/predict_detail.hpp"
#include "models/tiny_model.hpp"
#include "nemrak/models/model.hpp"

namespace {

using nemrak::infer::ImagePredictions;
using nemrak::infer::postprocess;
using nemrak::infer::PostprocessOptions;
using nemrak::models::RawOutputs;
using Box = std::array<double, 4>;

// decode_boxes returns softplus(raw) · stride; above 20 the softplus is the
// identity, so sides more than 20 strides from their anchor decode exactly.
float inverse_softplus(double v) {
  return v > 20 ? static_cast<float>(v) : static_cast<float>(std::log(std::expm1(v)));
}

// Raw outputs over one row of `anchors` cells at `stride`: anchor a sits at
// ((a + 0.5 + offset) · stride, (0.5 + offset) · stride) with decode_boxes'
// `offset`. Anchors not set score far below every threshold.
class Outputs {
 public:
  // One feature level with a single row of `anchors` cells; every class logit starts at −10 and
  // every box raw at 0, which decodes to ln 2 strides per side.
  Outputs(std::int64_t anchors, std::int64_t stride, std::int64_t classes, std::int64_t images = 1,
          double offset = 0.0)
      : stride_(stride), offset_(offset) {
    raw_.feat_shapes = {{1, anchors}};
    raw_.strides = std::vector<std::int64_t>{stride};
    raw_.cls_raw = at::full({images, anchors, classes}, -10.0f);
    raw_.box_raw = at::zeros({images, anchors, 4});
  }

  // Converts the wanted box into per-side distances from the anchor in strides and stores their
  // inverse softplus. For stride 64, anchor 0 sits at (32, 32), so cell_box(0) = (8, 8, 56, 56)
  // gives 24 pixels, or 0.375 strides, per side. Returns *this so calls chain.
  Outputs& set(std::int64_t b, std::int64_t a, const Box& box, const std::vector<float>& logits) {
    const double s = static_cast<double>(stride_);
    const double cx = (a + 0.5 + offset_) * s, cy = (0.5 + offset_) * s;
    const std::array<double, 4> dist = {cx - box[0], cy - box[1], box[2] - cx, box[3] - cy};
    for (int k = 0; k < 4; ++k) {
      // softplus is always positive, so a side at or behind the anchor cannot be encoded.
      EXPECT_GT(dist[k], 0.0) << "anchor " << a << " lies outside its box";
      raw_.box_raw[b][a][k] = inverse_softplus(dist[k] / s);
    }
    raw_.cls_raw[b][a] = at::tensor(logits);
    return *this;
  }

  RawOutputs& raw() { return raw_; }

 private:
  std::int64_t stride_;
  double offset_;
  RawOutputs raw_;
};

// A box of 48 × 48 pixels around anchor a of a stride-64 row: no two overlap.
Box cell_box(std::int64_t a) { return {64.0 * a + 8, 8, 64.0 * a + 56, 56}; }

// Copies a tensor of any dtype out as floats in row-major order.
std::vector<float> floats(const at::Tensor& t) {
  const at::Tensor c = t.to(at::kFloat).contiguous();
  return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
}

// The tensor must already be int64, such as the class ids.
std::vector<std::int64_t> longs(const at::Tensor& t) {
  const at::Tensor c = t.contiguous();
  return {c.data_ptr<std::int64_t>(), c.data_ptr<std::int64_t>() + c.numel()};
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Sigmoids may differ in the last bit between vectorised and scalar kernels.
void expect_floats(const at::Tensor& t, const std::vector<float>& want,
                   const std::string& what = "") {
  const std::vector<float> got = floats(t);
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-6) << what << " at " << i;
}

TEST(Postprocess, ScoresAreTheBestClassProbabilityStrictlyAboveTheThreshold) {
  Outputs out(5, 64, 2);
  // With conf_thres 0.5 a sigmoid of exactly 0.5 is not strictly above the threshold, so anchor 0
  // is no candidate.
  out.set(0, 0, cell_box(0), {0.0f, -5.0f})  // probability exactly 0.5: not a candidate
      .set(0, 1, cell_box(1), {-5.0f, 0.1f})
      .set(0, 2, cell_box(2), {20.0f, 30.0f})  // both round to 1.0: the first class wins
      .set(0, 3, cell_box(3), {2.0f, 3.0f})
      .set(0, 4, cell_box(4), {3.5f, 3.5f});  // equal: the first class
  const auto preds = postprocess(out.raw(), {.conf_thres = 0.5});
  ASSERT_EQ(preds.size(), 1u);
  const ImagePredictions& p = preds[0];
  expect_floats(p.scores, {1.0f, sigmoid(3.5f), sigmoid(3), sigmoid(0.1f)});
  // Rows come out by falling score, not anchor order: anchors 2, 4, 3, 1.
  EXPECT_EQ(longs(p.cls), (std::vector<std::int64_t>{0, 0, 1, 1}));
  EXPECT_EQ(p.scores.scalar_type(), at::kFloat);
  const std::vector<Box> boxes = {cell_box(2), cell_box(4), cell_box(3), cell_box(1)};
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_TRUE(at::allclose(
        p.boxes[i],
        at::tensor(std::vector<double>(boxes[i].begin(), boxes[i].end())).to(at::kFloat), 0, 1e-3))
        << i << ": " << p.boxes[i];
  }
  // No mask, keypoint, polyline or tag outputs were given, so those fields stay undefined.
  EXPECT_FALSE(p.masks.defined() || p.kpts.defined() || p.plines.defined() || p.tags.defined());
}

struct LimitCase {
  std::int64_t pre_nms, max_det;
  std::vector<float> logits;  // expected, by falling score
};

TEST(Postprocess, PreNmsAndMaxDetKeepTheBestScores) {
  Outputs out(4, 64, 1);
  for (std::int64_t a = 0; a < 4; ++a)
    out.set(0, a, cell_box(a), {static_cast<float>((a * 3) % 4)});
  // logits by anchor: 0, 3, 2, 1
  const std::vector<LimitCase> cases = {
      {4, 300, {3, 2, 1, 0}}, {3, 300, {3, 2, 1}}, {4, 2, {3, 2}}, {0, 300, {}}, {4, 0, {}}};
  for (const LimitCase& c : cases) {
    // conf_thres 0.4 lies below sigmoid(0) = 0.5, so all four anchors are candidates before the
    // limits apply.
    const auto p =
        postprocess(out.raw(), {.conf_thres = 0.4, .max_det = c.max_det, .pre_nms = c.pre_nms})[0];
    std::vector<float> want;
    for (const float l : c.logits) want.push_back(sigmoid(l));
    expect_floats(p.scores, want,
                  "pre_nms " + std::to_string(c.pre_nms) + " max_det " + std::to_string(c.max_det));
    // Boxes are cut along with the scores.
    EXPECT_EQ(p.boxes.size(0), static_cast<std::int64_t>(want.size()));
  }
}

struct NmsCase {
  std::int64_t second_cls;
  double nms_iou;
  std::vector<std::int64_t> kept_cls;
};

TEST(Postprocess, SuppressionIsStrictlyAboveTheIouAndWithinAClass) {
  // Exactly decoded boxes (stride 1, sides over 20 pixels from the anchors):
  // the second lies inside the first with half its area, IoU exactly 0.5.
  const Box outer = {-39.5, -44.5, 40.5, 45.5}, inner = {-39.5, -22.5, 40.5, 22.5};
  // IoU 0.5 against a threshold of 0.5 keeps both; 0.49 suppresses the inner box; a second class
  // is never suppressed by the first, even at 0.1.
  for (const NmsCase& c :
       std::vector<NmsCase>{{0, 0.5, {0, 0}}, {0, 0.49, {0}}, {1, 0.1, {0, 1}}}) {
    Outputs out(2, 1, 2);
    std::vector<float> second = {-10, -10};
    second[c.second_cls] = 1.0f;
    // The outer box scores sigmoid(2), above the inner box's sigmoid(1), so the outer box is kept
    // first.
    out.set(0, 0, outer, {2.0f, -10.0f}).set(0, 1, inner, second);
    const auto p = postprocess(out.raw(), {.nms_iou = c.nms_iou})[0];
    EXPECT_EQ(longs(p.cls), c.kept_cls) << "class " << c.second_cls << " iou " << c.nms_iou;
    if (p.boxes.size(0) == 2) {
      EXPECT_EQ(floats(p.boxes),
                (std::vector<float>{-39.5, -44.5, 40.5, 45.5, -39.5, -22.5, 40.5, 22.5}));
    }
  }
}

TEST(Postprocess, EveryRowOfADetectionComesFromItsAnchor) {
  // 8 × 13 cells at stride 8: anchor 103 sits at (100, 60), anchor 0 at (4, 4).
  RawOutputs raw;
  // 8 × 13 = 104 anchors; index 103 is row 7, column 12.
  raw.feat_shapes = {{8, 13}};
  raw.strides = std::vector<std::int64_t>{8};
  raw.cls_raw = at::full({1, 104, 1}, -10.0f);
  raw.cls_raw[0][103][0] = 1.0f;
  raw.cls_raw[0][0][0] = 2.0f;  // higher score: first row
  raw.box_raw = at::zeros({1, 104, 4});
  raw.kpt_raw = at::zeros({1, 104, 3});
  raw.kpt_raw[0][103] = at::tensor({0.5f, -1.0f, 0.0f});
  raw.kpt_raw[0][0] = at::tensor({1.0f, 1.0f, 2.0f});
  raw.pline_raw = at::zeros({1, 104, 2});
  raw.pline_raw[0][103] = at::tensor({1.0f, 2.0f});
  raw.pline_raw[0][0] = at::tensor({-0.5f, 0.0f});
  raw.coef = at::zeros({1, 104, 1});
  raw.coef[0][0][0] = 5.0f;
  raw.coef[0][103][0] = -5.0f;
  // coef 5 against prototypes of 1 gives a high mask probability for anchor 0; coef −5 gives one
  // far below 0.5, so anchor 103's mask stays empty.
  raw.protos = at::ones({1, 1, 64, 64});
  raw.tag_logits = at::tensor({0.0f, 2.0f}).reshape({1, 2});
  const auto p = postprocess(raw, {.num_kpts = 1, .n_pline = 1, .input_size = 128})[0];

  // Keypoints are anchor + raw · stride with sigmoid visibility: anchor 0 gives 4 + 8 = 12 on both
  // axes, and anchor 103 gives (100 + 4, 60 − 8) = (104, 52) with sigmoid(0) = 0.5.
  expect_floats(p.kpts, {12, 12, sigmoid(2), 104, 52, 0.5});
  // Polyline points use the same rule without a third column: (4 − 4, 4 + 0) = (0, 4) and (100 +
  // 8, 60 + 16) = (108, 76).
  EXPECT_EQ(floats(p.plines), (std::vector<float>{0, 4, 108, 76}));
  // Tags are the sigmoid of the image's tag logits, one value per tag, independent of the
  // detections.
  expect_floats(p.tags, {0.5f, sigmoid(2)});
  // Anchor 0's box is 4 ± 8·ln 2: its mask fills columns and rows 0 to 9.
  at::Tensor first = at::zeros({128, 128}, at::kBool);
  first.slice(0, 0, 10).slice(1, 0, 10).fill_(true);
  ASSERT_EQ(p.masks.sizes(), (at::IntArrayRef{2, 128, 128}));
  EXPECT_TRUE(at::equal(p.masks[0], first));
  EXPECT_FALSE(p.masks[1].any().item<bool>());
}

TEST(Postprocess, OutputsWithoutStridesUseTheDefaultStrides) {
  RawOutputs raw;
  raw.feat_shapes = {{1, 1}, {1, 1}, {1, 1}};
  // Only the third anchor has a logit (5) high enough to be a candidate.
  raw.cls_raw = at::tensor({-5.0f, -5.0f, 5.0f}).reshape({1, 3, 1});
  raw.box_raw = at::zeros({1, 3, 4});
  raw.kpt_raw = at::tensor({0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f, 1.f, 0.f}).reshape({1, 3, 3});
  const auto p = postprocess(raw, {.num_kpts = 1})[0];
  // The third level's anchor sits at (16, 16) with stride 32.
  expect_floats(p.kpts, {48, 48, 0.5});
}

TEST(Postprocess, AnImageWithoutCandidatesGetsEmptyRowsOfEveryKey) {
  RawOutputs raw;
  raw.feat_shapes = {{2, 2}};
  raw.strides = std::vector<std::int64_t>{8};
  raw.cls_raw = at::full({1, 4, 3}, -10.0f);
  raw.box_raw = at::zeros({1, 4, 4});
  // Without detections the prototypes are never read, so leaving them out is no error.
  raw.coef = at::zeros({1, 4, 1});  // protos absent: read only for detections
  raw.kpt_raw = at::zeros({1, 4, 6});
  raw.pline_raw = at::zeros({1, 4, 6});
  raw.tag_logits = at::zeros({1, 5});
  const PostprocessOptions options{.num_kpts = 2, .n_pline = 3, .input_size = 32};
  const ImagePredictions p = postprocess(raw, options)[0];
  EXPECT_EQ(p.boxes.sizes(), (at::IntArrayRef{0, 4}));
  EXPECT_EQ(p.scores.sizes(), (at::IntArrayRef{0}));
  EXPECT_EQ(p.cls.sizes(), (at::IntArrayRef{0}));
  EXPECT_EQ(p.cls.scalar_type(), at::kLong);
  // Masks take input_size × input_size, keypoints (num_kpts, 3) and polylines (n_pline, 2), even
  // with zero rows.
  EXPECT_EQ(p.masks.sizes(), (at::IntArrayRef{0, 32, 32}));
  EXPECT_EQ(p.masks.scalar_type(), at::kBool);
  EXPECT_EQ(p.kpts.sizes(), (at::IntArrayRef{0, 2, 3}));
  EXPECT_EQ(p.plines.sizes(), (at::IntArrayRef{0, 3, 2}));
  EXPECT_EQ(p.tags.sizes(), (at::IntArrayRef{5}));
  // With a detection, its mask needs the prototypes.
  raw.cls_raw[0][2][1] = 4.0f;
  EXPECT_ERROR(postprocess(raw, options), KeyError, "protos");

  // A batch of zero images yields an empty result, not an error.
  raw.cls_raw = at::zeros({0, 4, 3});
  raw.box_raw = at::zeros({0, 4, 4});
  raw.coef = raw.kpt_raw = raw.pline_raw = raw.tag_logits = at::Tensor();
  EXPECT_TRUE(postprocess(raw).empty());
  raw.cls_raw = at::Tensor();
  // cls_raw is required whatever else is present.
  EXPECT_ERROR(postprocess(raw), KeyError, "cls_raw");
}

// A refine head whose every output logit is `logit`.
nemrak::models::heads::RefineHead constant_head(float logit) {
  nemrak::models::heads::RefineHead head(4, 8, 8);
  head->eval();
  // Without the no-grad guard the in-place writes to parameters that require gradients would fail.
  const c10::NoGradGuard no_grad;
  // The test treats module 4 of net as the final convolution; a zero weight with a constant bias
  // makes every output equal to the bias.
  auto last = head->net[4]->as<torch::nn::Conv2d>();
  last->weight.zero_();
  last->bias.fill_(logit);
  return head;
}

TEST(Postprocess, OutputsThatDoNotFitTheGridOrTheOptionsAreRefused) {
  auto base = [] {
    RawOutputs raw;
    raw.feat_shapes = {{1, 4}};
    raw.cls_raw = at::zeros({1, 4, 2});
    raw.box_raw = at::zeros({1, 4, 4});
    return raw;
  };
  struct Case {
    std::function<void(RawOutputs&, PostprocessOptions&)> change;
    std::string message;
  };
  // Expected widths follow from the options: 3 · num_kpts keypoint columns, and 2 · n_pline
  // polyline columns with an n_pline of 16 when the options leave it unset. Every per-anchor
  // tensor must match the batch and the anchor count that feat_shapes implies.
  const std::vector<Case> cases = {
      {[](RawOutputs& r, PostprocessOptions& o) {
         r.kpt_raw = at::zeros({1, 4, 6});
         o.num_kpts = 1;
       },
       "kpt_raw must have shape (1, 4, 3) for num_kpts=1, got (1, 4, 6)"},
      {[](RawOutputs& r, PostprocessOptions&) {
         r.kpt_raw = at::zeros({1, 4, 3});
       },
       "kpt_raw must have shape (1, 4, 0) for num_kpts=0, got (1, 4, 3)"},
      {[](RawOutputs& r, PostprocessOptions&) {
         r.pline_raw = at::zeros({1, 4, 4});
       },
       "pline_raw must have shape (1, 4, 32) for n_pline=16, got (1, 4, 4)"},
      {[](RawOutputs& r, PostprocessOptions&) {
         r.cls_raw = at::zeros({1, 5, 2});
       },
       "cls_raw must have shape (1, 4, *) for feat_shapes [(1, 4)], got (1, 5, 2)"},
      {[](RawOutputs& r, PostprocessOptions&) {
         r.box_raw = at::zeros({2, 4, 4});
       },
       "box_raw must have shape (1, 4, 4) for feat_shapes [(1, 4)], got (2, 4, 4)"},
      {[](RawOutputs& r, PostprocessOptions&) {
         r.coef = at::zeros({1, 3, 8});
       },
       "coef must have shape (1, 4, *) for feat_shapes [(1, 4)], got (1, 3, 8)"},
      {[](RawOutputs& r, PostprocessOptions&) {
         r.cls_raw = at::zeros({4, 2});
       },
       "cls_raw must have shape (B, A, C) with C >= 1, got (4, 2)"},
      {[](RawOutputs& r, PostprocessOptions& o) {
         r.coef = at::zeros({1, 4, 1});
         r.protos = at::zeros({1, 1, 4, 4});
         r.f2 = at::zeros({1, 3, 4, 4});
         // The refine head built here takes four input channels, so f2 with three channels is
         // refused.
         o.refine = constant_head(0.0f);
       },
       "f2 must have shape (1, 4, H, W) for the refine head, got (1, 3, 4, 4)"},
      {[](RawOutputs&, PostprocessOptions& o) { o.pre_nms = -1; },
       "pre_nms must be non-negative, got -1"},
      {[](RawOutputs&, PostprocessOptions& o) { o.max_det = -1; },
       "max_det must be non-negative, got -1"},
  };
  for (const Case& c : cases) {
    RawOutputs raw = base();
    PostprocessOptions options;
    c.change(raw, options);
    EXPECT_ERROR(postprocess(raw, options), ValueError, c.message);
  }
}

struct MaskCase {
  const char* name;
  std::int64_t size;      // canvas side S
  double lo, hi;          // the box is [lo, hi] on both axes
  double centre;          // of its anchor; a whole or half number keeps `hi` exact
  bool refine, f2;        // refine head given; f2 in the outputs
  float logit;            // prototype logit (coarse) or head logit (refined)
  std::int64_t from, to;  // expected foreground rows and columns [from, to)
  std::int64_t grid = 0;  // side of f2 and the prototypes; 0: S / 2
};

TEST(Postprocess, MasksAreCutToTheBoxOrToTheIntegerCrop) {
  const std::vector<MaskCase> cases = {
      {"coarse: fractional start outside, end inclusive", 64, 10.3, 60.0, 35.5, false, true, 4, 11,
       61},
      {"refine head without f2 runs the coarse path", 64, 10.3, 60.0, 35.5, true, false, 4, 11, 61},
      {"coarse at the far edge", 64, 63.5, 64.0, 63.75, false, true, 4, 64, 64},
      {"coarse probability equal to the threshold", 64, 10.3, 60.0, 35.5, false, true, 0, 0, 0},
      {"refined: floor to ceiling, half-open", 64, 10.3, 60.0, 35.5, true, true, 4, 10, 60},
      {"refined: a thin box widened to one stride", 128, 100.2, 100.4, 100.3, true, true, 4, 100,
       103},
      {"refined at the far edge", 64, 63.5, 64.0, 63.75, true, true, 4, 62, 64},
      {"refined probability equal to the threshold", 64, 10.3, 60.0, 35.5, true, true, 0, 0, 0},
      {"coarse: a box past the far edge", 64, 70.0, 90.0, 80.0, false, true, 4, 0, 0},
      {"coarse: a box over the whole canvas", 64, -5.0, 70.0, 32.5, false, true, 4, 0, 64},
      {"refined: a box past the far edge keeps the last stride", 64, 70.0, 90.0, 80.0, true, true,
       4, 62, 64},
      {"refined: a box before the canvas keeps the first stride", 64, -30.0, -10.0, -20.0, true,
       true, 4, 0, 2},
      {"refined: a box over the whole canvas", 64, -5.0, 70.0, 32.5, true, true, 4, 0, 64},
      // 60 / 28 pixels per cell: crops at least three pixels wide.
      {"refined, stride 2.14: floor to ceiling", 60, 10.3, 40.0, 15.5, true, true, 4, 10, 40, 28},
      {"refined, stride 2.14: a thin box", 60, 30.2, 30.4, 30.3, true, true, 4, 30, 33, 28},
      {"refined, stride 2.14: at the far edge", 60, 59.5, 60.0, 59.75, true, true, 4, 57, 60, 28},
      {"coarse, 28 prototype cells on 60 pixels", 60, 10.3, 40.0, 15.5, false, true, 4, 11, 41, 28},
  };
  for (const MaskCase& c : cases) {
    // One anchor at stride 1 whose offset puts its centre at `centre`; the same offset passed as
    // box_offset lets postprocess decode the box exactly as built.
    Outputs out(1, 1, 1, 1, c.centre - 0.5);
    out.set(0, 0, {c.lo, c.lo, c.hi, c.hi}, {3.0f});
    RawOutputs& raw = out.raw();
    // Prototypes and f2 share one grid, half the canvas side by default; the cases with 28 cells
    // give a non-integer 60 / 28 pixels per cell.
    const std::int64_t half = c.grid ? c.grid : c.size / 2;
    // With coef 1 and a single prototype, each pixel's coarse mask logit is the prototype value,
    // so 4 is foreground and 0 gives exactly 0.5, which is not above the threshold.
    raw.coef = at::ones({1, 1, 1});
    // On the refined path the prototypes are fixed at 4 and the head's constant logit decides the
    // result.
    raw.protos = at::full({1, 1, half, half}, c.refine ? 4.0f : c.logit);
    if (c.f2) raw.f2 = at::zeros({1, 4, half, half});
    PostprocessOptions options{.input_size = c.size, .box_offset = c.centre - 0.5};
    if (c.refine) options.refine = constant_head(c.logit);
    const at::Tensor masks = postprocess(raw, options)[0].masks;
    at::Tensor want = at::zeros({1, c.size, c.size}, at::kBool);
    want[0].slice(0, c.from, c.to).slice(1, c.from, c.to).fill_(true);
    EXPECT_TRUE(at::equal(masks, want)) << c.name;
  }
}

TEST(Postprocess, ABoxWithANanCoordinateGetsAnEmptyMask) {
  for (const bool refine : {false, true}) {
    Outputs out(2, 64, 1);
    out.set(0, 0, cell_box(0), {2.0f}).set(0, 1, cell_box(1), {1.0f});
    RawOutputs& raw = out.raw();
    // The first box's right side becomes NaN while its score still ranks it first.
    raw.box_raw[0][0][2] = std::numeric_limits<float>::quiet_NaN();
    raw.coef = at::ones({1, 2, 1});
    raw.protos = at::full({1, 1, 64, 64}, 4.0f);
    raw.f2 = at::zeros({1, 4, 64, 64});
    PostprocessOptions options{.input_size = 128};
    if (refine) options.refine = constant_head(4);
    const ImagePredictions p = postprocess(raw, options)[0];
    // The NaN box is kept as a detection; only its mask is empty, on both paths.
    ASSERT_EQ(p.masks.size(0), 2) << refine;
    EXPECT_FALSE(p.masks[0].any().item<bool>()) << refine;
    EXPECT_TRUE(p.masks[1].any().item<bool>()) << refine;
  }
}

TEST(Postprocess, CoarseMasksInsideTheBoxesMatchTheWholeCanvasResize) {
  // Random prototypes and boxes (partly outside the canvas, infinite, NaN)
  // against the literal rule: sigmoid of the product, resized whole, strictly
  // above the threshold and inside the closed box.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Box> boxes = {{3.2, 5.0, 40.7, 30.0},   {-12.0, 20.5, 70.0, 33.3},
                                  {50.5, 50.5, 90.0, 95.0}, {0.0, 0.0, 0.4, 0.4},
                                  {-inf, 10.0, 20.0, inf},  {nan, 1.0, 9.0, 9.0},
                                  {30.0, 30.0, 20.0, 40.0}};
  at::manual_seed(3);
  for (const auto [s, cells] :
       std::vector<std::array<std::int64_t, 2>>{{64, 32}, {60, 28}, {40, 40}}) {
    // Seven boxes, five prototype channels; each canvas side is paired with its prototype grid.
    const std::int64_t n = static_cast<std::int64_t>(boxes.size()), m = 5;
    const at::Tensor coef = at::randn({n, m});
    const at::Tensor protos = at::randn({m, cells, cells});
    at::Tensor box = at::empty({n, 4});
    for (std::int64_t i = 0; i < n; ++i) {
      // Boxes are scaled from a 64-pixel canvas to side s, so partly-outside, infinite, NaN and
      // inverted boxes keep their shape.
      for (int k = 0; k < 4; ++k) box[i][k] = boxes[i][k] * static_cast<double>(s) / 64.0;
    }
    const at::Tensor prob = at::upsample_bilinear2d(
        coef.matmul(protos.reshape({m, -1})).reshape({1, n, cells, cells}).sigmoid(), {s, s},
        false)[0];
    const at::Tensor grid = at::arange(s, at::kFloat);
    const at::Tensor in_x =
        (grid >= box.select(1, 0).unsqueeze(1)) & (grid <= box.select(1, 2).unsqueeze(1));
    const at::Tensor in_y =
        (grid >= box.select(1, 1).unsqueeze(1)) & (grid <= box.select(1, 3).unsqueeze(1));
    // A pixel is foreground when its probability is above 0.5 and its integer column and row lie
    // inside the closed box; NaN comparisons are false, and the inverted box selects nothing.
    const at::Tensor want = (prob > 0.5) & in_y.unsqueeze(2) & in_x.unsqueeze(1);
    // Sums taken in another order may move a probability within rounding of
    // the threshold to the other side; none lies that close here.
    const at::Tensor clear = (prob - 0.5).abs() > 1e-5;
    // The windowed and whole-canvas variants of coarse_masks must both match the reference.
    for (const bool windowed : {true, false}) {
      const at::Tensor got =
          nemrak::infer::detail::coarse_masks(coef, protos, box, s, 0.5, windowed);
      ASSERT_EQ(got.sizes(), want.sizes());
      EXPECT_FALSE(((got != want) & clear).any().item<bool>()) << s << " windowed " << windowed;
      // At least one of the first three boxes gets pixels, so the comparison is not passed by
      // all-empty masks.
      EXPECT_TRUE(got.slice(0, 0, 3).any().item<bool>()) << s;
    }
  }
}

TEST(Postprocess, EveryImageOfABatchDecodesAsItWouldAlone) {
  // Three images with 0, few and many candidates; pre_nms cuts only the last.
  at::manual_seed(7);
  RawOutputs raw;
  raw.feat_shapes = {{6, 6}, {3, 3}};
  raw.strides = std::vector<std::int64_t>{8, 16};
  const std::int64_t a = 45;
  raw.cls_raw = at::randn({3, a, 4}) - 2.0;
  // Image 0 gets no candidates, and image 2's logits are raised by 3 so that it has more than
  // pre_nms.
  raw.cls_raw[0].fill_(-9.0f);
  raw.cls_raw[2].add_(3.0);
  raw.box_raw = at::randn({3, a, 4});
  raw.coef = at::randn({3, a, 2});
  raw.protos = at::randn({3, 2, 24, 24});
  raw.kpt_raw = at::randn({3, a, 6});
  raw.pline_raw = at::randn({3, a, 6});
  raw.tag_logits = at::randn({3, 2});
  const PostprocessOptions options{.conf_thres = 0.3,
                                   .nms_iou = 0.5,
                                   .pre_nms = 20,
                                   .num_kpts = 2,
                                   .n_pline = 3,
                                   .input_size = 48};
  const auto batch = postprocess(raw, options);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].boxes.size(0), 0);
  for (std::int64_t b = 0; b < 3; ++b) {
    // The copy shares tensors with raw, but assigning slices only rebinds the copy's handles, so
    // raw stays whole for later images.
    RawOutputs one = raw;
    for (at::Tensor* t : {&one.cls_raw, &one.box_raw, &one.coef, &one.protos, &one.kpt_raw,
                          &one.pline_raw, &one.tag_logits}) {
      *t = t->slice(0, b, b + 1);
    }
    const ImagePredictions alone = postprocess(one, options)[0];
    const ImagePredictions& p = batch[b];
    // libtorch's element-wise kernels may round a value's last bit
    // differently at another position in a tensor.
    for (const auto& [got, want] : {std::pair{p.boxes, alone.boxes},
                                    {p.scores, alone.scores},
                                    {p.kpts, alone.kpts},
                                    {p.plines, alone.plines},
                                    {p.tags, alone.tags}}) {
      ASSERT_EQ(got.sizes(), want.sizes()) << b;
      EXPECT_TRUE(at::allclose(got, want, 1e-6, 1e-5)) << b;
    }
    EXPECT_TRUE(at::equal(p.cls, alone.cls)) << b;
    EXPECT_TRUE(at::equal(p.masks, alone.masks)) << b;
  }
  EXPECT_GT(batch[1].boxes.size(0), 0);
  // Image 2 has more than 20 candidates above 0.3, so pre_nms really cut it.
  EXPECT_GT((raw.cls_raw[2].amax(1).sigmoid() > 0.3).sum().item<std::int64_t>(), 20);
}

TEST(Postprocess, ImagesAfterACutImageDecodeAsTheyWouldAlone) {
  // pre_nms 4: image 0 has 6 candidates and is cut, image 1 has 3 (classes
  // 0, 1, 1 by falling score), image 2 has 5 and is cut again. Cells do not
  // overlap, so every candidate that enters the suppression survives.
  Outputs out(6, 64, 2, 3);
  for (std::int64_t a = 0; a < 6; ++a) {
    // Image 0 scores anchors by logit a (0 to 5) for class 0; image 2 scores anchors 0 to 4 by
    // logit 5 − a for class 1.
    out.set(0, a, cell_box(a), {static_cast<float>(a), -5.0f});
    if (a < 5) out.set(2, a, cell_box(a), {-5.0f, static_cast<float>(5 - a)});
  }
  out.set(1, 3, cell_box(3), {3.0f, -5.0f})
      .set(1, 0, cell_box(0), {-5.0f, 2.0f})
      .set(1, 5, cell_box(5), {-5.0f, 1.0f});
  const PostprocessOptions options{.pre_nms = 4};
  const auto batch = postprocess(out.raw(), options);
  ASSERT_EQ(batch.size(), 3u);

  const ImagePredictions& second = batch[1];
  // The image between two cut images keeps all three candidates in score order.
  EXPECT_EQ(longs(second.cls), (std::vector<std::int64_t>{0, 1, 1}));
  expect_floats(second.scores, {sigmoid(3), sigmoid(2), sigmoid(1)});
  const std::vector<Box> boxes = {cell_box(3), cell_box(0), cell_box(5)};
  ASSERT_EQ(second.boxes.size(0), 3);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const at::Tensor want =
        at::tensor(std::vector<double>(boxes[i].begin(), boxes[i].end())).to(at::kFloat);
    EXPECT_TRUE(at::allclose(second.boxes[static_cast<std::int64_t>(i)], want, 0, 1e-3))
        << i << ": " << second.boxes[static_cast<std::int64_t>(i)];
  }

  // Only class and box outputs were set, so only those need slicing.
  for (std::int64_t b = 0; b < 3; ++b) {
    RawOutputs one = out.raw();
    one.cls_raw = one.cls_raw.slice(0, b, b + 1);
    one.box_raw = one.box_raw.slice(0, b, b + 1);
    const ImagePredictions alone = postprocess(one, options)[0];
    ASSERT_EQ(batch[b].boxes.sizes(), alone.boxes.sizes()) << b;
    EXPECT_TRUE(at::allclose(batch[b].boxes, alone.boxes, 1e-6, 1e-5)) << b;
    EXPECT_TRUE(at::allclose(batch[b].scores, alone.scores, 1e-6, 1e-6)) << b;
    EXPECT_TRUE(at::equal(batch[b].cls, alone.cls)) << b;
  }
  // pre_nms 4 leaves four rows in each cut image, since no cells overlap.
  EXPECT_EQ(batch[0].boxes.size(0), 4);
  EXPECT_EQ(batch[2].boxes.size(0), 4);
}

TEST(Postprocess, DecodesARealModelsBatchWithoutRecordingGradients) {
  at::set_num_threads(1);  // a tiny model gains nothing from threads on a shared machine
  nemrak::models::MultiTaskModel model(nemrak::test::tiny_model_options());
  model->eval();
  const RawOutputs raw = model->forward(at::rand({2, 3, 64, 64}));
  // The model's outputs carry autograd history, which postprocess must not pass on.
  ASSERT_TRUE(raw.cls_raw.requires_grad());
  for (const bool refine : {false, true}) {
    // A conf_thres of 0 makes almost every anchor a candidate, so each image yields detections.
    PostprocessOptions options{.conf_thres = 0.0, .num_kpts = 2, .n_pline = 4, .input_size = 64};
    // The refined path uses the model's own refine head.
    if (refine) options.refine = model->refine;
    const auto preds = postprocess(raw, options);
    ASSERT_EQ(preds.size(), 2u);
    for (const ImagePredictions& p : preds) {
      const std::int64_t n = p.boxes.size(0);
      EXPECT_GT(n, 0);
      EXPECT_EQ(p.boxes.sizes(), (at::IntArrayRef{n, 4}));
      EXPECT_EQ(p.masks.sizes(), (at::IntArrayRef{n, 64, 64}));
      EXPECT_EQ(p.kpts.sizes(), (at::IntArrayRef{n, 2, 3}));
      EXPECT_EQ(p.plines.sizes(), (at::IntArrayRef{n, 4, 2}));
      EXPECT_EQ(p.tags.sizes(), (at::IntArrayRef{2}));
      EXPECT_TRUE(p.boxes.isfinite().all().item<bool>());
      // Scores must never increase from one row to the next.
      EXPECT_TRUE((p.scores.slice(0, 1) <= p.scores.slice(0, 0, n - 1)).all().item<bool>());
      // Class ids lie in [0, 3).
      EXPECT_TRUE(((p.cls >= 0) & (p.cls < 3)).all().item<bool>());
      // None of the returned tensors may require gradients.
      for (const at::Tensor& t : {p.boxes, p.scores, p.kpts, p.plines, p.tags}) {
        EXPECT_FALSE(t.requires_grad());
      }
    }
  }
}

}  // namespace
