/*
 * Tests `pairwise_iou` and `assign`, which matches anchor points to ground-truth rows and returns
 * a foreground mask, each anchor's matched row, target boxes, soft class targets and an ignore
 * mask. `Scene` builds one image whose anchors all share the same class scores and predict the far
 * box `FAR` unless told otherwise, so only chosen anchors can align. `owners`, `true_anchors` and
 * the `expect_*` helpers read image 0 of a result back as plain maps and lists. Hand-built scenes
 * pin exact values, including a rescue pass for rows left without a positive. Random scenes are
 * checked against a dense reference, for batch independence and for determinism, and bad inputs
 * against their error messages.
 */
#include "nemrak/losses/assigner.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "nemrak/utils/errors.hpp"

namespace {

using nemrak::losses::assign;
using nemrak::losses::AssignOptions;
using nemrak::losses::AssignResult;
using nemrak::losses::pairwise_iou;

using Box = std::array<float, 4>;
// A predicted box that overlaps no ground truth of these scenes.
constexpr Box FAR{1000, 1000, 1010, 1010};

// Builds an (N, 4) float tensor one element at a time. An empty list gives shape (0, 4), which
// `Scene` reshapes to zero rows.
at::Tensor box_tensor(const std::vector<Box>& boxes) {
  at::Tensor t = at::empty({static_cast<std::int64_t>(boxes.size()), 4}, at::kFloat);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (int j = 0; j < 4; ++j) t[i][j] = boxes[i][j];
  }
  return t;
}

// n x n anchor points at the centres of cells of side `stride`, row-major; with
// n = 4 and stride 8 the points are x, y in {4, 12, 20, 28} and anchor 5 is (12, 12).
at::Tensor grid(std::int64_t n, float stride) {
  // Cell centres: index i maps to (i + 0.5) * stride, so stride 8 gives 4, 12, 20, 28.
  const at::Tensor c = (at::arange(n, at::kFloat) + 0.5) * stride;
  const auto yx = at::meshgrid({c, c}, "ij");
  // With "ij" indexing, yx[1] varies along the last axis, so x runs fastest and anchor index is
  // row * n + column.
  return at::stack({yx[1].reshape(-1), yx[0].reshape(-1)}, 1);
}

// Builds an (N, 2) float tensor of arbitrary anchor points, for scenes that are not a regular
// grid.
at::Tensor points_of(const std::vector<std::array<float, 2>>& pts) {
  at::Tensor t = at::empty({static_cast<std::int64_t>(pts.size()), 2}, at::kFloat);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    t[i][0] = pts[i][0];
    t[i][1] = pts[i][1];
  }
  return t;
}

// One ground-truth row. `valid = false` marks a padding row and `ignore = true` an ignore region;
// `cls` defaults to class 0.
struct Gt {
  Box box;
  std::int64_t cls = 0;
  bool valid = true;
  bool ignore = false;
};

// One image: anchors, ground-truth rows, per-class scores shared by every anchor,
// and predicted boxes (FAR unless given).
struct Scene {
  // Batch-first tensors of one image: scores (1, A, nc), pred (1, A, 4), boxes (1, M, 4), and cls,
  // valid and ignore (1, M). `points` stays (A, 2).
  at::Tensor points, scores, pred, boxes, cls, valid, ignore;

  Scene(const at::Tensor& pts, const std::vector<Gt>& gts,
        const std::vector<float>& class_scores = {0.25f, 0.25f},
        const std::vector<std::pair<std::int64_t, Box>>& preds = {}) {
    const std::int64_t A = pts.size(0), M = static_cast<std::int64_t>(gts.size());
    const auto nc = static_cast<std::int64_t>(class_scores.size());
    points = pts;
    // `contiguous` turns the broadcast view into real storage, so a later write such as
    // `s.scores[0][0][0] = ...` changes one anchor and not every anchor at once.
    scores = at::tensor(at::ArrayRef<float>(class_scores)).expand({1, A, nc}).contiguous();
    // Every anchor starts at `FAR` and is then materialised for the same reason, so the per-anchor
    // `copy_` below overwrites one row only.
    pred = box_tensor({FAR}).expand({1, A, 4}).contiguous();
    for (const auto& [a, box] : preds) pred[0][a].copy_(box_tensor({box})[0]);
    std::vector<Box> b;
    std::vector<std::int64_t> c;
    std::vector<std::uint8_t> v, ig;
    for (const Gt& g : gts) {
      b.push_back(g.box);
      c.push_back(g.cls);
      v.push_back(g.valid);
      ig.push_back(g.ignore);
    }
    boxes = box_tensor(b).reshape({1, M, 4});
    cls = at::tensor(at::ArrayRef<std::int64_t>(c)).reshape({1, M});
    // Flags are staged as bytes because `std::vector<bool>` has no contiguous storage to wrap,
    // then converted to bool.
    valid = at::tensor(at::ArrayRef<std::uint8_t>(v)).to(at::kBool).reshape({1, M});
    ignore = at::tensor(at::ArrayRef<std::uint8_t>(ig)).to(at::kBool).reshape({1, M});
  }

  // Options default to the struct's own defaults, so the rescue pass runs only where a test sets
  // it.
  AssignResult run(const AssignOptions& options = {}) const {
    return assign(scores, pred, points, boxes, cls, valid, ignore, options);
  }
};

// anchor -> matched ground-truth row of image b, positives only.
std::map<std::int64_t, std::int64_t> owners(const AssignResult& r, std::int64_t b = 0) {
  std::map<std::int64_t, std::int64_t> out;
  // Walks every anchor of image b. A positive must have matched_gt >= 0 and a negative -1; the
  // check below fails the test on any mismatch.
  for (std::int64_t a = 0; a < r.fg_mask.size(1); ++a) {
    const std::int64_t m = r.matched_gt[b][a].item<std::int64_t>();
    EXPECT_EQ(r.fg_mask[b][a].item<bool>(), m >= 0) << "anchor " << a;
    if (m >= 0) out[a] = m;
  }
  return out;
}

std::vector<std::int64_t> true_anchors(const at::Tensor& mask) {
  // `nonzero` gives (k, 1) indices in ascending order, flattened here, so the result lists
  // positive or ignored anchors of image 0 in anchor order.
  const at::Tensor idx = mask[0].nonzero().reshape(-1);
  return {idx.data_ptr<std::int64_t>(), idx.data_ptr<std::int64_t>() + idx.numel()};
}

struct Target {
  std::int64_t anchor, cls;
  float value;
};

// target_scores of image 0 holds exactly these nonzero entries.
void expect_targets(const AssignResult& r, const std::vector<Target>& want) {
  // Anchors and classes left out of `want` must be exactly zero. The comparison uses absolute
  // tolerance 1e-6 and no relative tolerance.
  at::Tensor expected = at::zeros_like(r.target_scores[0]);
  for (const Target& t : want) expected[t.anchor][t.cls] = t.value;
  EXPECT_TRUE(at::allclose(r.target_scores[0], expected, 0.0, 1e-6))
      << "got\n"
      << r.target_scores[0] << "\nwant\n"
      << expected;
}

// target_boxes hold the owner's box at every positive and zeros elsewhere.
void expect_target_boxes(const AssignResult& r, const Scene& s) {
  at::Tensor expected = at::zeros_like(r.target_boxes[0]);
  // Copies the matched row's box into each positive anchor. The exact `equal` below means targets
  // are the ground-truth values themselves, not recomputed ones.
  for (const auto& [a, m] : owners(r)) expected[a].copy_(s.boxes[0][m]);
  EXPECT_TRUE(at::equal(r.target_boxes[0], expected));
}

TEST(PairwiseIou, BoxPairs) {
  struct Case {
    const char* name;
    Box a, b;
    float iou;
  };
  // Half shifted: intersection 1, union 2 + 2 - 1 = 3, so 1/3. Contained: 4 / 16 = 0.25. Inverted
  // and zero-area boxes must give 0, not NaN.
  const Case cases[] = {
      {"identical", {0, 0, 16, 16}, {0, 0, 16, 16}, 1.0f},
      {"half shifted", {0, 0, 2, 1}, {1, 0, 3, 1}, 1.0f / 3.0f},
      {"contained", {0, 0, 4, 4}, {1, 1, 3, 3}, 0.25f},
      {"touching", {0, 0, 2, 2}, {2, 0, 4, 2}, 0.0f},
      {"disjoint", {0, 0, 2, 2}, {5, 5, 6, 6}, 0.0f},
      {"inverted", {2, 2, 0, 0}, {0, 0, 2, 2}, 0.0f},
      {"both empty", {1, 1, 1, 1}, {1, 1, 1, 1}, 0.0f},
  };
  for (const Case& c : cases) {
    const at::Tensor iou =
        pairwise_iou(box_tensor({c.a}).reshape({1, 1, 4}), box_tensor({c.b}).reshape({1, 1, 4}));
    EXPECT_FLOAT_EQ(iou.item<float>(), c.iou) << c.name;
  }
}

TEST(PairwiseIou, SlicesGiveTheWholeMatrix) {
  at::manual_seed(0);
  const at::Tensor xy = at::rand({2, 7, 2}, at::kDouble) * 20;
  const at::Tensor boxes1 = at::cat({xy, xy + at::rand({2, 7, 2}, at::kDouble) * 10}, 2);
  // Corners from the first three xy rows shifted by 4 and the second corners from xy rows 3 to 5,
  // so some boxes have x2 < x1 or y2 < y1.
  const at::Tensor boxes2 =
      at::cat({xy.narrow(1, 0, 3) + 4, xy.narrow(1, 3, 3)}, 2);  // some inverted
  const at::Tensor whole = pairwise_iou(boxes1, boxes2);
  EXPECT_EQ(whole.sizes().vec(), (std::vector<std::int64_t>{2, 7, 3}));
  EXPECT_EQ(whole.scalar_type(), at::kFloat);
  // Every chunk size, including 100 above the seven rows, must give a bitwise-equal result. The
  // float dtype is checked above even though the inputs are double.
  for (std::int64_t chunk : {1, 3, 7, 100})
    EXPECT_TRUE(at::equal(pairwise_iou(boxes1, boxes2, chunk), whole));
  // Each image pairs only with its own boxes.
  EXPECT_TRUE(at::equal(pairwise_iou(boxes1[1].unsqueeze(0), boxes2[1].unsqueeze(0))[0], whole[1]));
  EXPECT_ERROR(pairwise_iou(boxes1, boxes2, 0), ValueError,
               "chunk must be a positive integer, got 0");
}

// With zero ground-truth rows nothing is positive even with rescue on. target_boxes keep the
// double dtype of gt_boxes, while target_scores are float.
TEST(Assign, NoGroundTruthRows) {
  const at::Tensor boxes = at::zeros({2, 0, 4}, at::kDouble);
  const at::Tensor rows = at::zeros({2, 0}, at::kBool);
  const AssignResult r = assign(at::rand({2, 5, 3}), at::rand({2, 5, 4}), at::rand({5, 2}), boxes,
                                at::zeros({2, 0}, at::kLong), rows, rows, {.rescue = true});
  EXPECT_EQ(r.fg_mask.sizes().vec(), (std::vector<std::int64_t>{2, 5}));
  EXPECT_EQ(r.fg_mask.scalar_type(), at::kBool);
  EXPECT_FALSE(r.fg_mask.any().item<bool>());
  EXPECT_TRUE(at::equal(r.matched_gt, at::full({2, 5}, -1, at::kLong)));
  EXPECT_TRUE(at::equal(r.target_boxes, at::zeros({2, 5, 4}, at::kDouble)));
  EXPECT_TRUE(at::equal(r.target_scores, at::zeros({2, 5, 3}, at::kFloat)));
  EXPECT_TRUE(at::equal(r.ignore_mask, at::zeros({2, 5}, at::kBool)));
}

// The best-aligned positive's target is the ground truth's best IoU; the others
// scale with their alignment (score^0.5 x IoU^6 with score 0.25).
TEST(Assign, SoftTargetsFollowAlignment) {
  // Anchors 0, 1, 4 and 5 lie strictly inside the box. Predicted IoUs are 1, 0.5, 0.25 and 0
  // (FAR), so anchor 5 fails the gate.
  const Scene s(grid(4, 8), {{{0, 0, 16, 16}, 1}}, {0.25f, 0.25f},
                {{0, {0, 0, 16, 16}}, {1, {0, 0, 16, 8}}, {4, {0, 0, 8, 8}}, {5, FAR}});
  const AssignResult r = s.run();
  EXPECT_EQ(owners(r), (std::map<std::int64_t, std::int64_t>{{0, 0}, {1, 0}, {4, 0}}));
  // Alignment is 0.5 x IoU^6: 0.5, 0.0078125 and 0.0001220703125. Dividing by the best 0.5 and
  // multiplying by the best IoU 1 gives 1, 0.015625 and 0.000244140625.
  expect_targets(r, {{0, 1, 1.0f}, {1, 1, 0.015625f}, {4, 1, 0.000244140625f}});
  expect_target_boxes(r, s);
  EXPECT_FALSE(r.ignore_mask.any().item<bool>());

  AssignOptions floored;
  floored.target_floor = 0.3;
  // A floor of 0.3 raises the two small targets to 0.3 and leaves 1.0 alone. A negative floor
  // changes nothing.
  expect_targets(s.run(floored), {{0, 1, 1.0f}, {1, 1, 0.3f}, {4, 1, 0.3f}});
  floored.target_floor = -1.0;
  expect_targets(s.run(floored), {{0, 1, 1.0f}, {1, 1, 0.015625f}, {4, 1, 0.000244140625f}});
}

// Which rows take part in matching and in the ignore mask; every anchor
// predicts the ground-truth box itself, so every candidate aligns.
TEST(Assign, CandidatesAndIgnoreMask) {
  struct Case {
    const char* name;
    Gt gt;
    std::vector<std::int64_t> fg, ignored;
  };
  // Grid points sit at 4, 12, 20, 28. Box 4..20 holds only (12, 12) strictly, so only anchor 5. A
  // width of exactly 1.0 gives no candidate, and 1.0 + 1/1024 keeps anchors 0 and 4. Invalid rows
  // mark nothing. A degenerate ignore row still fills the ignore mask, so the width rule applies
  // only to candidates.
  const Case cases[] = {
      {"strictly inside", {{0, 0, 16, 16}}, {0, 1, 4, 5}, {}},
      {"points on the edges are outside", {{4, 4, 20, 20}}, {5}, {}},
      {"width 1.0 is degenerate", {{3.5f, 3.5f, 4.5f, 20}}, {}, {}},
      {"height 1.0 is degenerate", {{0, 3.5f, 20, 4.5f}}, {}, {}},
      {"width just above 1.0", {{3.5f, 3.5f, 4.5f + 1.0f / 1024, 20}}, {0, 4}, {}},
      {"outside the grid", {{100, 100, 120, 120}}, {}, {}},
      {"padded row", {{0, 0, 16, 16}, -1, false, true}, {}, {}},
      {"ignore row", {{0, 0, 16, 16}, 0, true, true}, {}, {0, 1, 4, 5}},
      {"degenerate ignore row", {{3.5f, 3.5f, 4.5f, 20}, 0, true, true}, {}, {0, 4}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::int64_t, Box>> preds;
    // Every anchor predicts the ground truth exactly, so IoU is 1 and any anchor that is a
    // candidate passes the alignment gate.
    for (std::int64_t a = 0; a < 16; ++a) preds.push_back({a, c.gt.box});
    const AssignResult r = Scene(grid(4, 8), {c.gt}, {0.25f, 0.25f}, preds).run();
    EXPECT_EQ(true_anchors(r.fg_mask), c.fg) << c.name;
    EXPECT_EQ(true_anchors(r.ignore_mask), c.ignored) << c.name;
  }
}

// The ignore mask against the inside test written out over every (image,
// anchor, box): grid points share x and y values, and box edges fall on points.
TEST(Assign, IgnoreMaskMatchesDirectInsideTest) {
  at::manual_seed(2);
  const std::int64_t B = 3, M = 9, nc = 2;
  const at::Tensor points =
      at::cat({grid(6, 8), at::randint(0, 48, {20, 2}).to(at::kFloat), at::rand({10, 2}) * 48});
  const std::int64_t A = points.size(0);
  const at::Tensor xy = at::randint(0, 40, {B, M, 2}).to(at::kFloat);
  const at::Tensor boxes = at::cat({xy, xy + at::randint(0, 24, {B, M, 2}).to(at::kFloat)}, 2);
  const at::Tensor valid = at::rand({B, M}) > 0.2;

  const at::Tensor px = points.select(1, 0).view({1, A, 1}),
                   py = points.select(1, 1).view({1, A, 1});
  const auto edge = [&](int i, double shift) { return (boxes.select(2, i) + shift).unsqueeze(1); };
  const double eps = nemrak::losses::assigner::EPS;
  // Reference: a point is ignored if it lies more than EPS inside all four edges of any valid row.
  // The width rule is absent here.
  const at::Tensor direct = ((px > edge(0, eps)) & (px < edge(2, -eps)) & (py > edge(1, eps)) &
                             (py < edge(3, -eps)) & valid.unsqueeze(1))
                                .any(2);
  // Every row is an ignore row, so no anchor may become positive.
  const AssignResult r = assign(at::rand({B, A, nc}), at::rand({B, A, 4}), points, boxes,
                                at::zeros({B, M}, at::kLong), valid, at::ones({B, M}, at::kBool));
  // Guards against a vacuous comparison in which no point is inside any box.
  EXPECT_TRUE(direct.any().item<bool>());
  EXPECT_TRUE(at::equal(r.ignore_mask, direct));
  EXPECT_FALSE(r.fg_mask.any().item<bool>());
}

TEST(Assign, PositiveInsideAnIgnoreBoxIsBoth) {
  // Anchor 0 at (4, 4) lies in both boxes and becomes a positive of row 0. It also stays in the
  // ignore mask, so positives do not clear it. Anchor 1 at (12, 4) lies outside the 0..8 ignore
  // box.
  const Scene s(grid(4, 8), {{{0, 0, 16, 16}}, {{0, 0, 8, 8}, 0, true, true}}, {0.25f, 0.25f},
                {{0, {0, 0, 16, 16}}});
  const AssignResult r = s.run();
  EXPECT_EQ(owners(r), (std::map<std::int64_t, std::int64_t>{{0, 0}}));
  EXPECT_EQ(true_anchors(r.ignore_mask), (std::vector<std::int64_t>{0}));
}

// The top-k step: how many anchors a ground truth takes and the EPS gate. The
// box holds the four anchors of a 2 x 2 grid, predicted with IoU 1, 0.5, 0.25, 0.
TEST(Assign, TopkSelection) {
  // EPS is compared in float, since the alignment is computed from float scores.
  const float eps32 = static_cast<float>(nemrak::losses::assigner::EPS);
  struct Case {
    const char* name;
    float score0;  // score of anchor 0; the others score 0.25
    AssignOptions options;
    std::vector<std::int64_t> fg;
  };
  // Alignments under the defaults are 0.5, 0.0078, 0.00012 and 0; anchor 3 predicts FAR. With topk
  // 10 all four rank, but anchor 3's 0 fails the gate. With alpha = beta = 1 and IoU 1, anchor 0's
  // alignment is its score, so a score of EPS is rejected and the next float above it is accepted.
  const std::vector<Case> cases = {
      {"topk 2 keeps the two best", 0.25f, {.topk = 2}, {0, 1}},
      {"topk 0 keeps none", 0.25f, {.topk = 0}, {}},
      {"fewer anchors than topk ranks all", 0.25f, {.topk = 10}, {0, 1, 2}},
      {"alignment equal to EPS fails the gate", eps32, {.alpha = 1.0, .beta = 1.0}, {1, 2}},
      {"alignment just above EPS passes",
       std::nextafter(eps32, 1.0f),
       {.alpha = 1.0, .beta = 1.0},
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    // A 2 x 2 grid at stride 8 puts all four points (4, 12 in x and y) inside the box.
    Scene s(grid(2, 8), {{{0, 0, 16, 16}}}, {0.25f},
            {{0, {0, 0, 16, 16}}, {1, {0, 0, 16, 8}}, {2, {0, 0, 8, 8}}});
    s.scores[0][0][0] = c.score0;
    EXPECT_EQ(true_anchors(s.run(c.options).fg_mask), c.fg) << c.name;
  }
}

TEST(Assign, SharedAnchorGoesToHigherAlignment) {
  // Anchor 5 lies in both boxes and predicts the second one exactly.
  const Scene s(grid(4, 8), {{{0, 0, 16, 16}}, {{8, 8, 24, 24}}}, {0.25f, 0.25f},
                {{0, {0, 0, 16, 16}}, {5, {8, 8, 24, 24}}});
  EXPECT_EQ(owners(s.run()), (std::map<std::int64_t, std::int64_t>{{0, 0}, {5, 1}}));
}

// Scenes run with and without the rescue pass: positives and soft targets.
struct RescueCase {
  std::string name;
  Scene scene;
  AssignOptions options;
  std::map<std::int64_t, std::int64_t> owners;
  std::vector<Target> targets;
};

void expect_case(const RescueCase& c) {
  SCOPED_TRACE(c.name);
  const AssignResult r = c.scene.run(c.options);
  EXPECT_EQ(owners(r), c.owners);
  expect_targets(r, c.targets);
  expect_target_boxes(r, c.scene);
}

TEST(Assign, RescuePass) {
  // Sixteen stride-8 anchors are followed by four stride-16 anchors at 8 and 24, so anchor 16 is
  // (8, 8).
  const at::Tensor two_levels = at::cat({grid(4, 8), grid(2, 16)});
  const at::Tensor two_level_strides = at::cat({at::full({16}, 8.0), at::full({4}, 16.0)});
  const Gt tiny{{8.25f, 8.25f, 9.75f, 9.75f}};  // centre (9, 9), holds no anchor point
  const Gt square{{0, 0, 16, 16}};
  const std::vector<std::pair<std::int64_t, Box>> graded = {
      {0, {0, 0, 16, 16}},
      {1, {0, 0, 16, 8}},
      {4, {0, 0, 8, 8}}};  // IoU 1, 0.5, 0.25 with `square`
  const AssignOptions on{.rescue = true};
  const AssignOptions on_strided{.strides = two_level_strides, .rescue = true};
  const AssignOptions floored{.target_floor = 0.3, .rescue = true};
  // Row 1 has class score 0, so its alignment is 0 and top-k gives it nothing. Anchor 5 lies in
  // both boxes and predicts row 1 exactly, with IoU 0.25 against row 0.
  const Scene shared_claim(
      grid(4, 8), {{{0, 0, 16, 16}}, {{8, 8, 16, 16}, 1}}, {0.25f, 0.0f},
      {{0, {0, 0, 16, 16}}, {1, {0, 0, 16, 8}}, {4, {0, 0, 8, 8}}, {5, {8, 8, 16, 16}}});
  const Scene twins(grid(4, 8), {square, square}, {0.25f, 0.25f}, graded);

  // Traces: the tiny box's nearest stride-8 point is (12, 12), anchor 5, at sqrt 18, but (8, 8),
  // anchor 16, is nearer at sqrt 2. A box centred on (8, 8) is equidistant from anchors 0, 1, 4
  // and 5. For centres (11, 11) and (13.5, 12), anchor 5 is nearest for both, and anchor 6 at (20,
  // 12) is next for the second at 6.5. In the twins case row 0 keeps anchors 1 and 4, renormalised
  // as t / 0.0078125 x 0.5, giving 0.5 and 0.0078125.
  const std::vector<RescueCase> cases = {
      {"off: a tiny box stays without a positive",
       Scene(two_levels, {tiny}),
       {.strides = two_level_strides},
       {},
       {}},
      {"nearest point of the finest level", Scene(two_levels, {tiny}), on_strided, {{5, 0}}, {}},
      {"nearest point of any level without strides", Scene(two_levels, {tiny}), on, {{16, 0}}, {}},
      {"equal distances go to the lowest index",
       Scene(grid(4, 8), {{{7.25f, 7.25f, 8.75f, 8.75f}}}),
       on,
       {{0, 0}},
       {}},
      {"candidates of IoU 0: lowest-indexed candidate",
       Scene(grid(4, 8), {square}),
       on,
       {{0, 0}},
       {}},
      {"the floor lifts a rescued target",
       Scene(grid(4, 8), {square}),
       floored,
       {{0, 0}},
       {{0, 0, 0.3f}}},
      {"the weaker claim moves to its next nearest point",
       Scene(grid(4, 8), {{{10.25f, 10.25f, 11.75f, 11.75f}}, {{12.75f, 11.25f, 14.25f, 12.75f}}}),
       on,
       {{5, 0}, {6, 1}},
       {}},
      {"a tie of small scores goes to the earlier row",
       Scene(points_of({{0, 0}, {100, 0}, {0, 100}}), {{{30, -1, 32, 1}}, {{30, -1, 32, 1}}}),
       on,
       {{0, 0}, {1, 1}},
       {}},
      {"a row with used-up candidates moves to non-candidates in anchor order",
       Scene(grid(2, 8), {{{0, 0, 8, 8}}, {{0, 0, 8, 7}, 1}}, {0.0f, 0.0f}, {{0, {0, 0, 8, 8}}}),
       on,
       {{0, 0}, {1, 1}},
       {{0, 0, 1.0f}}},
      {"a row with every anchor closed is dropped",
       Scene(points_of({{4, 4}}), {{{0, 0, 8, 8}}, {{0, 0, 8, 6}, 1}}, {0.0f, 0.0f},
             {{0, {0, 0, 8, 8}}}),
       on,
       {{0, 0}},
       {{0, 0, 1.0f}}},
      {"off: the top-k owner keeps its anchors",
       shared_claim,
       {},
       {{0, 0}, {1, 0}, {4, 0}, {5, 0}},
       {{0, 0, 1.0f}, {1, 0, 0.015625f}, {4, 0, 0.000244140625f}, {5, 0, 0.000244140625f}}},
      {"a rescued box takes another box's top-k positive",
       shared_claim,
       on,
       {{0, 0}, {1, 0}, {4, 0}, {5, 1}},
       {{0, 0, 1.0f}, {1, 0, 0.015625f}, {4, 0, 0.000244140625f}, {5, 1, 1.0f}}},
      {"off: equal alignment goes to the lower row",
       twins,
       {},
       {{0, 0}, {1, 0}, {4, 0}},
       {{0, 0, 1.0f}, {1, 0, 0.015625f}, {4, 0, 0.000244140625f}}},
      {"the row that lost every anchor is rescued at its best candidate",
       twins,
       on,
       {{0, 1}, {1, 0}, {4, 0}},
       {{0, 0, 1.0f}, {1, 0, 0.5f}, {4, 0, 0.0078125f}}},
      {"padded, ignored and degenerate rows are never rescued",
       Scene(grid(4, 8),
             {{square.box, -1, false}, {square.box, 0, true, true}, {{3.5f, 0, 4.5f, 16}}}),
       on,
       {},
       {}},
  };
  // Each case runs under its own trace name, so a failure names the scene.
  for (const RescueCase& c : cases) expect_case(c);
}

TEST(Assign, RescuedRowsWithEqualLargeScoresShareTheAnchor) {
  // Two boxes of different classes claim anchor 0 with score 1.0: the tie offset
  // is lost to rounding, so neither loses and both targets are written.
  const Scene s(grid(4, 8), {{{0, 0, 16, 16}, 0}, {{0, 0, 16, 16}, 1}}, {0.0f, 0.0f},
                {{0, {0, 0, 16, 16}}});
  // Both rows score 0 in their class, so neither gets a top-k positive and both are rescued onto
  // anchor 0.
  const AssignResult r = s.run({.rescue = true});
  EXPECT_EQ(true_anchors(r.fg_mask), (std::vector<std::int64_t>{0}));
  // Only requires that some row was matched; which of the two is not pinned down.
  EXPECT_GE(r.matched_gt[0][0].item<std::int64_t>(), 0);
  expect_targets(r, {{0, 0, 1.0f}, {0, 1, 1.0f}});
}

// Images of one batch are independent: a batch gives what each image gives alone,
// whatever padding rows follow.
TEST(Assign, BatchMatchesSingleImages) {
  const Scene a(grid(4, 8),
                {{{10.25f, 10.25f, 11.75f, 11.75f}}, {{12.75f, 11.25f, 14.25f, 12.75f}}});
  const Scene b(grid(4, 8), {{{0, 0, 16, 16}}, {{8, 8, 16, 16}, 1}}, {0.25f, 0.0f},
                {{0, {0, 0, 16, 16}}, {1, {0, 0, 16, 8}}, {4, {0, 0, 8, 8}}, {5, {8, 8, 16, 16}}});
  // Appends one padding row per image. The padding values are box 0, class -1, valid false and
  // ignore true.
  const auto pad = [](const at::Tensor& t, double value) {
    return at::cat({t, at::full_like(t.narrow(1, 0, 1), value)}, 1);
  };
  const AssignOptions on{.rescue = true};
  // Both image orders run, so an image's result must not depend on its position in the batch.
  for (const auto& order : {std::vector<const Scene*>{&a, &b}, std::vector<const Scene*>{&b, &a}}) {
    // Takes a Scene tensor member through a member pointer, concatenates it for the two images and
    // pads it.
    const auto stack = [&](at::Tensor Scene::*field, double pad_value) {
      return pad(at::cat({order[0]->*field, order[1]->*field}), pad_value);
    };
    const AssignResult r =
        assign(at::cat({order[0]->scores, order[1]->scores}),
               at::cat({order[0]->pred, order[1]->pred}), a.points, stack(&Scene::boxes, 0),
               stack(&Scene::cls, -1), stack(&Scene::valid, 0), stack(&Scene::ignore, 1), on);
    for (int i = 0; i < 2; ++i) {
      const AssignResult alone = order[i]->run(on);
      EXPECT_TRUE(at::equal(r.fg_mask[i], alone.fg_mask[0]));
      EXPECT_TRUE(at::equal(r.matched_gt[i], alone.matched_gt[0]));
      EXPECT_TRUE(at::equal(r.target_boxes[i], alone.target_boxes[0]));
      EXPECT_TRUE(at::equal(r.target_scores[i], alone.target_scores[0]));
      EXPECT_TRUE(at::equal(r.ignore_mask[i], alone.ignore_mask[0]));
    }
  }
}

// Random crowded scenes against the assignment written out over the dense
// (image, anchor, GT) grid, without the rescue pass: positives, owners and
// targets agree.
TEST(Assign, MatchesDenseAssignment) {
  at::manual_seed(3);
  const std::int64_t B = 4, M = 12, nc = 3, k = 3;
  const double eps = nemrak::losses::assigner::EPS;
  const at::Tensor points = at::cat({grid(8, 8), grid(4, 16)});
  const std::int64_t A = points.size(0);
  const at::Tensor xy = at::rand({B, M, 2}) * 48;
  // The `+ 1` keeps every width and height above 1, so almost every valid row passes the width
  // rule.
  const at::Tensor gt_boxes = at::cat({xy, xy + 1 + at::rand({B, M, 2}) * 30}, 2);
  const at::Tensor gt_valid = at::rand({B, M}) > 0.15;
  const at::Tensor gt_ignore = at::rand({B, M}) > 0.85;
  // Class -1 on padding rows; the reference clamps it to 0, and `candidate` already zeroes those
  // rows.
  const at::Tensor gt_cls = at::randint(nc, {B, M}, at::kLong).masked_fill(~gt_valid, -1);
  const at::Tensor centre = points.unsqueeze(0).expand({B, A, 2});
  const at::Tensor pred =
      at::cat({centre - 1 - at::rand({B, A, 2}) * 14, centre + 1 + at::rand({B, A, 2}) * 14}, 2);
  const at::Tensor scores = at::rand({B, A, nc});
  const AssignResult r =
      assign(scores, pred, points, gt_boxes, gt_cls, gt_valid, gt_ignore, {.topk = k});

  const at::Tensor px = points.select(1, 0).view({1, A, 1}),
                   py = points.select(1, 1).view({1, A, 1});
  const auto edge = [&](int i, double shift) {
    return (gt_boxes.select(2, i) + shift).unsqueeze(1);
  };
  // Rows need both sides strictly above 1 to take candidates, matching the degenerate cases above.
  const at::Tensor wide = (gt_boxes.select(2, 2) - gt_boxes.select(2, 0) > 1) &
                          (gt_boxes.select(2, 3) - gt_boxes.select(2, 1) > 1);
  const at::Tensor candidate = (px > edge(0, eps)) & (px < edge(2, -eps)) & (py > edge(1, eps)) &
                               (py < edge(3, -eps)) & (gt_valid & ~gt_ignore & wide).unsqueeze(1);
  const at::Tensor iou = pairwise_iou(pred, gt_boxes).clamp_min(0);
  // Each anchor's score for each row's class, shaped (B, A, M).
  const at::Tensor s = scores.gather(2, gt_cls.clamp_min(0).unsqueeze(1).expand({B, A, M}));
  const at::Tensor t = (s.pow(0.5) * iou.pow(6.0)) * candidate;
  // Top k anchors per row along the anchor axis. A chosen anchor must also beat EPS and be a
  // candidate.
  const auto [top_t, top_a] = t.topk(k, 1);
  const at::Tensor selected = at::zeros_like(candidate).scatter(1, top_a, top_t > eps) & candidate;
  const at::Tensor t_sel = t * selected;
  const at::Tensor fg = selected.any(2);
  // Each positive anchor goes to the row with its highest selected alignment; negatives get -1.
  const at::Tensor matched = t_sel.argmax(2).masked_fill(~fg, -1);
  // One-hot of the matched row, so an anchor's alignment counts only toward its owner.
  const at::Tensor keep =
      at::zeros_like(t).scatter(2, matched.clamp_min(0).unsqueeze(2), 1.0) * fg.unsqueeze(2);
  // Per row: alignment over the row's largest kept alignment, times its largest kept IoU, as in
  // the soft-target trace above.
  const at::Tensor t_norm =
      (t_sel * keep) / ((t_sel * keep).amax(1, true) + eps) * (iou * keep).amax(1, true);
  // Writes the normalised value at the owner's class; all other classes stay 0.
  const at::Tensor target =
      at::zeros({B, A, nc})
          .scatter(2, gt_cls.clamp_min(0).gather(1, matched.clamp_min(0)).unsqueeze(2),
                   t_norm.sum(2, true)) *
      fg.unsqueeze(2);

  // Requires enough positives for the comparison to mean something.
  EXPECT_GT(fg.sum().item<std::int64_t>(), 20);
  EXPECT_TRUE(at::equal(r.fg_mask, fg));
  EXPECT_TRUE(at::equal(r.matched_gt, matched));
  EXPECT_TRUE(at::allclose(r.target_scores, target, 0.0, 1e-6));
  EXPECT_TRUE(at::equal(
      r.target_boxes,
      gt_boxes.gather(1, matched.clamp_min(0).unsqueeze(2).expand({B, A, 4})) * fg.unsqueeze(2)));
}

TEST(Assign, NoGradientNoChangeToInputsAndDeterministic) {
  at::manual_seed(1);
  const std::int64_t B = 3, A = 64, M = 6, nc = 4;
  const at::Tensor points = grid(8, 8);
  const at::Tensor xy = at::rand({B, M, 2}) * 48;
  const at::Tensor gt_boxes = at::cat({xy, xy + 2 + at::rand({B, M, 2}) * 24}, 2);
  const at::Tensor gt_cls = at::randint(nc, {B, M}, at::kLong);
  const at::Tensor gt_valid = at::rand({B, M}) > 0.2;
  const at::Tensor gt_ignore = at::rand({B, M}) > 0.8;
  // Gradients on scores and pred check that the outputs come out detached.
  const at::Tensor scores = at::rand({B, A, nc}).requires_grad_();
  const at::Tensor centre = points.unsqueeze(0).expand({B, A, 2});
  const at::Tensor half = 2 + at::rand({B, A, 2}) * 12;
  const at::Tensor pred = at::cat({centre - half, centre + half}, 2).requires_grad_();
  const std::vector<at::Tensor> inputs{scores, pred, points, gt_boxes, gt_cls, gt_valid, gt_ignore};
  std::vector<at::Tensor> before;
  // Detached clones record each input, to prove that `assign` writes to none of them.
  for (const at::Tensor& t : inputs) before.push_back(t.detach().clone());

  // Strides of shape (A, 1) are accepted, with one value per anchor.
  const AssignOptions options{.strides = at::full({A, 1}, 8.0), .rescue = true};
  const AssignResult r1 =
      assign(scores, pred, points, gt_boxes, gt_cls, gt_valid, gt_ignore, options);
  const AssignResult r2 =
      assign(scores, pred, points, gt_boxes, gt_cls, gt_valid, gt_ignore, options);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_TRUE(at::equal(inputs[i], before[i])) << "input " << i;
  const std::vector<std::pair<at::Tensor, at::Tensor>> results{{r1.fg_mask, r2.fg_mask},
                                                               {r1.matched_gt, r2.matched_gt},
                                                               {r1.target_boxes, r2.target_boxes},
                                                               {r1.target_scores, r2.target_scores},
                                                               {r1.ignore_mask, r2.ignore_mask}};
  for (const auto& [x, y] : results) {
    EXPECT_FALSE(x.requires_grad());
    EXPECT_TRUE(at::equal(x, y));
  }
  // Guards against two empty, trivially equal results.
  EXPECT_TRUE(r1.fg_mask.any().item<bool>());
}

TEST(Assign, RejectsBadInputs) {
  struct Case {
    const char* name;
    std::function<void(Scene&, AssignOptions&)> spoil;
    const char* message;
  };
  // Class ids are checked only on valid rows against [0, nc). Shape errors name the expected
  // shape. The strides length is checked only when the rescue reads it.
  const std::vector<Case> cases = {
      {"class id nc on a valid row", [](Scene& s, AssignOptions&) { s.cls[0][1] = 2; },
       "gt_cls holds class id 2 on a valid row; class ids must lie in [0, 2)"},
      {"negative class id on a valid row", [](Scene& s, AssignOptions&) { s.cls[0][0] = -1; },
       "gt_cls holds class id -1 on a valid row; class ids must lie in [0, 2)"},
      {"scores not three-dimensional", [](Scene& s, AssignOptions&) { s.scores = s.scores[0]; },
       "pred_scores must have shape (*, *, *), got (16, 2)"},
      {"points of three coordinates",
       [](Scene& s, AssignOptions&) {
         s.points = at::zeros({16, 3});
       },
       "points must have shape (16, 2), got (16, 3)"},
      {"validity of another row count",
       [](Scene& s, AssignOptions&) {
         s.valid = at::ones({1, 3}, at::kBool);
       },
       "gt_valid must have shape (1, 2), got (1, 3)"},
      {"negative topk", [](Scene&, AssignOptions& o) { o.topk = -1; },
       "topk must be non-negative, got -1"},
      {"strides of another anchor count, read by the rescue",
       [](Scene&, AssignOptions& o) { o = {.strides = at::ones({3}), .rescue = true}; },
       "strides must hold one value per anchor (16), got 3"},
  };
  for (const Case& c : cases) {
    // Row 0 holds an anchor; row 1 holds none, so the rescue reads the strides.
    Scene s(grid(4, 8), {{{0, 0, 16, 16}}, {{8.25f, 8.25f, 9.75f, 9.75f}, 1}}, {0.25f, 0.25f},
            {{0, {0, 0, 16, 16}}});
    AssignOptions options;
    // Each case changes one thing in a fresh scene or fresh default options.
    c.spoil(s, options);
    SCOPED_TRACE(c.name);
    EXPECT_ERROR(s.run(options), ValueError, c.message);
  }
  // Class ids of padded rows are never read.
  Scene padded(grid(4, 8), {{{0, 0, 16, 16}}, {{0, 0, 0, 0}, 7, false}});
  // A padding row with class 7, outside [0, 2), passes validation.
  EXPECT_NO_THROW(padded.run());
}

}  // namespace
