/*
 * Unit tests for the Complete-IoU function, the per-category class tables, the multi-task
 * criterion's construction, its anchor cache and zero helper, the LossStats record, and the
 * criterion's forward pass. The forward tests build a batch with `collate` from fixture items and
 * hand-made RawOutputs over one row of stride-8 anchors, and the expected class and box losses are
 * then worked out by hand. Each criterion call returns the weighted total and a LossStats of
 * detached per-term scalars. Error cases check the error type and the text that `EXPECT_ERROR`
 * matches.
 */
#include "nemrak/losses/losses.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "expect_error.hpp"
#include "losses/criterion_fixtures.hpp"
#include "models/module_test_util.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/errors.hpp"

namespace {

using nemrak::data::Batch;
using nemrak::data::collate;
using nemrak::losses::build_class_meta;
using nemrak::losses::ciou;
using nemrak::losses::LossStats;
using nemrak::losses::MultiTaskCriterion;
using nemrak::losses::MultiTaskCriterionImpl;
using nemrak::models::RawOutputs;
using nemrak::test::car_lane;
using nemrak::test::make_item;
using nemrak::test::make_taxonomy;
using nemrak::test::Row;
using nemrak::test::softplus_inverse;
using nemrak::test::Source;
using json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// Binary cross-entropy of a zero logit: -log(sigmoid(0)) = -log(1 - sigmoid(0)) = log 2, for
// either target.
const double LOG2 = std::log(2.0);

at::Tensor bools(std::vector<std::uint8_t> v) { return at::tensor(v).to(at::kBool); }
// Two classes, matching the two categories of `car_lane()` (car and a polyline lane), as the
// class-count check in RefusesMismatchedOutputs requires.
const json MODEL_CFG = {{"nc", 2}};

// Builds an (N, 4) float tensor, one row per box in (x1, y1, x2, y2) order. An empty list gives
// shape (0, 4).
at::Tensor boxes_of(const std::vector<std::array<float, 4>>& rows) {
  at::Tensor t = at::empty({static_cast<std::int64_t>(rows.size()), 4});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (int j = 0; j < 4; ++j) t[static_cast<std::int64_t>(i)][j] = rows[i][j];
  }
  return t;
}

// ---------------------------------------------------------------------------
// Complete-IoU

TEST(Ciou, WorkedPairs) {
  struct Case {
    std::array<float, 4> a, b;
    double expected;
  };
  // Worked case, (0,0,10,10) against (5,0,15,10): IoU 50/150 = 0.3333, centre distance² 25 over
  // enclosing diagonal² 325 = 0.0769, equal aspects so no aspect term, giving 0.25641. For the
  // disjoint pair, IoU 0 and 400/1000 give -0.4.
  const Case cases[] = {
      {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},     {{0, 0, 10, 10}, {5, 0, 15, 10}, 0.25641},
      {{0, 0, 10, 10}, {0, 0, 20, 10}, 0.44675}, {{0, 0, 10, 10}, {20, 0, 30, 10}, -0.4},
      {{0, 0, 4, 2}, {1, 1, 3, 5}, 0.017817},
  };
  for (const Case& c : cases) {
    const at::Tensor a = boxes_of({c.a}), b = boxes_of({c.b});
    // Each pair is also checked with its arguments swapped, so the result must not depend on
    // argument order.
    const at::Tensor forward = ciou(a, b), swapped = ciou(b, a);
    EXPECT_EQ(forward.scalar_type(), at::kFloat);
    // Streams the second box's x1 and x2 so that a failing case can be identified.
    EXPECT_NEAR(forward.item<double>(), c.expected, 1e-5) << c.b[0] << " " << c.b[2];
    EXPECT_NEAR(swapped.item<double>(), c.expected, 1e-5);
  }
}

TEST(Ciou, DegenerateEmptyAndHalfInputs) {
  // A zero-width box makes the aspect ratio w/h zero and the union smaller. The result must still
  // be finite.
  const at::Tensor zero_width = ciou(boxes_of({{5, 0, 5, 10}}), boxes_of({{0, 0, 10, 10}}));
  EXPECT_TRUE(std::isfinite(zero_width.item<double>()));

  // Empty inputs give an empty 1-D float result rather than an error.
  const at::Tensor none = ciou(at::empty({0, 4}), at::empty({0, 4}));
  EXPECT_EQ(none.sizes(), (at::IntArrayRef{0}));
  EXPECT_EQ(none.scalar_type(), at::kFloat);

  const at::Tensor a = boxes_of({{0.5, 1, 4, 2.5}, {0, 0, 10, 10}});
  const at::Tensor b = boxes_of({{1, 1, 3, 5}, {5, 0, 15, 10}});
  // Half inputs must give a float result, bit-equal to running in float on the half-rounded
  // coordinates. The computation is therefore done in float after the cast, not in half.
  const at::Tensor half = ciou(a.to(at::kHalf), b.to(at::kHalf));
  EXPECT_EQ(half.scalar_type(), at::kFloat);
  EXPECT_TRUE(
      at::equal(half, ciou(a.to(at::kHalf).to(at::kFloat), b.to(at::kHalf).to(at::kFloat))));
}

TEST(Ciou, AspectWeightActsAsAConstant) {
  // (0, 0, 4, 2) against (1, 1, 3, 5): the aspect term v and its weight alpha are
  // both non-zero. With alpha frozen, d(ciou)/dx2 of box1 is the sum of the
  // overlap, distance and aspect parts; a gradient through alpha would add
  // -v · d(alpha)/dx2 on top, which the finite difference of the whole function
  // does contain.
  at::Tensor a = boxes_of({{0, 0, 4, 2}}).to(at::kDouble).requires_grad_();
  const at::Tensor b = boxes_of({{1, 1, 3, 5}});
  ciou(a, b).sum().backward();
  // Central difference with step 1e-3 on the x2 coordinate of box a.
  const double h = 1e-3;
  const auto at_x2 = [&](double x2) {
    return ciou(boxes_of({{0, 0, static_cast<float>(x2), 2}}), b).item<double>();
  };
  const double full = (at_x2(4 + h) - at_x2(4 - h)) / (2 * h);
  const double grad = a.grad()[0][2].item<double>();
  // A gap above 1e-3 shows that autograd leaves out the alpha path which the finite difference
  // includes.
  EXPECT_GT(std::abs(full - grad), 1e-3);  // the two differ by the alpha path
  EXPECT_TRUE(std::isfinite(grad));
}

// ---------------------------------------------------------------------------
// Class tables and construction

TEST(BuildClassMeta, SigmasPerCategoryAndColumn) {
  // Category d has is_polyline "no", yet the test expects it to be flagged as a polyline category
  // alongside c.
  const auto tax = make_taxonomy(json::array({
      {{"name", "a"}, {"keypoints", {"p", "q", "r"}}, {"kpt_sigmas", {0.1, 0.2, 0.3}}},
      {{"name", "b"}, {"keypoints", {"p"}}, {"kpt_sigmas", {0.7}}},
      {{"name", "c"}, {"is_polyline", 1}},
      {{"name", "d"}, {"is_polyline", "no"}},
  }));
  struct Case {
    std::int64_t num_kpts;
    std::vector<std::vector<float>> rows;
  };
  // With num_kpts 0 each row still has one column. Columns past a category's own sigmas, and
  // categories without keypoints, get 0.05, e.g. category b at num_kpts 2 reads (0.7, 0.05).
  const Case cases[] = {
      {0, {{0.05f}, {0.05f}, {0.05f}, {0.05f}}},
      {1, {{0.1f}, {0.7f}, {0.05f}, {0.05f}}},
      {2, {{0.1f, 0.2f}, {0.7f, 0.05f}, {0.05f, 0.05f}, {0.05f, 0.05f}}},
  };
  for (const Case& c : cases) {
    const auto [is_poly, sigmas] = build_class_meta(tax, c.num_kpts);
    EXPECT_TRUE(at::equal(is_poly, bools({0, 0, 1, 1})));
    ASSERT_EQ(sigmas.sizes(), (at::IntArrayRef{4, static_cast<std::int64_t>(c.rows[0].size())}));
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_TRUE(at::equal(sigmas[static_cast<std::int64_t>(i)], at::tensor(c.rows[i])))
          << "num_kpts " << c.num_kpts << " row " << i;
    }
  }
  // An empty taxonomy still gives the requested number of sigma columns over zero rows.
  const auto [none_poly, none_sig] = build_class_meta(make_taxonomy(json::array()), 3);
  EXPECT_EQ(none_poly.sizes(), (at::IntArrayRef{0}));
  EXPECT_EQ(none_sig.sizes(), (at::IntArrayRef{0, 3}));
}

TEST(MultiTaskCriterion, TablesFromTheConfiguration) {
  const auto tax = car_lane();
  // Defaults: the loss weights and assigner settings below are compared by serialised text, so key
  // order is checked as well as values.
  MultiTaskCriterion defaults(MODEL_CFG, tax);
  EXPECT_EQ(
      defaults->w.dump(),
      R"({"box":7.5,"cls":0.5,"mask":2.5,"kpt":12.0,"vis":1.0,"poly":5.0,"tag":1.0,"refine":2.5})");
  EXPECT_EQ(
      defaults->assign_cfg.dump(),
      R"({"topk":10,"alpha":0.5,"beta":6.0,"target_floor":0.0,"rescue":false,"w_box_floor":0.0})");
  EXPECT_EQ(defaults->refine_jitter, 0.0);
  EXPECT_EQ(defaults->box_offset, 0.0);
  EXPECT_TRUE(defaults->refine_head.is_empty());
  EXPECT_EQ(defaults->nc, 2);
  EXPECT_EQ(defaults->num_kpts, 0);
  EXPECT_EQ(defaults->n_pline, 0);
  EXPECT_EQ(defaults->kpt_sigmas.sizes(), (at::IntArrayRef{2, 1}));
  EXPECT_TRUE(at::equal(defaults->is_polyline_cls, bools({0, 1})));

  // The arguments after the taxonomy are loss weights, the refine head, and assigner settings;
  // nullptr leaves the head empty.
  MultiTaskCriterion custom(
      json{{"nc", "2"}, {"box_offset", 0.5}, {"tasks", {{"polyline", {{"enabled", true}}}}}}, tax,
      json{{"box", 0}, {"refine_jitter", 0.1}, {"extra", "x"}}, nullptr,
      json{{"w_box_floor", 0.3}, {"more", 1}});
  // Overrides replace default values in place and unknown keys are appended at the end.
  // refine_jitter is taken out of the weights into its own field, so it is absent from `w`.
  EXPECT_EQ(
      custom->w.dump(),
      R"({"box":0,"cls":0.5,"mask":2.5,"kpt":12.0,"vis":1.0,"poly":5.0,"tag":1.0,"refine":2.5,"extra":"x"})");
  EXPECT_EQ(custom->refine_jitter, 0.1);
  EXPECT_EQ(custom->assign_cfg["w_box_floor"], 0.3);
  EXPECT_EQ(custom->assign_cfg["more"], 1);
  EXPECT_EQ(custom->box_offset, 0.5);
  // nc is kept as given, here the string "2", with no conversion.
  EXPECT_EQ(custom->nc, "2");
  // Enabling polylines without n_points gives 16 points.
  EXPECT_EQ(custom->n_pline, 16);
}

TEST(MultiTaskCriterion, TaskSizes) {
  struct Case {
    json tasks;
    std::int64_t num_kpts, n_pline;
  };
  // A task's size counts only when its `enabled` flag is truthy (1, true or "yes"). Enabled
  // keypoints without num_kpts give 0, and a size given while disabled is ignored.
  const Case cases[] = {
      {json{{"keypoint", {{"num_kpts", 17}}}}, 0, 0},
      {json{{"keypoint", {{"enabled", 1}, {"num_kpts", 17}}}}, 17, 0},
      {json{{"keypoint", {{"enabled", true}}}}, 0, 0},
      {json{{"polyline", {{"enabled", "yes"}, {"n_points", 8}}}}, 0, 8},
      {json{{"polyline", {{"enabled", false}, {"n_points", 8}}}}, 0, 0},
  };
  for (const Case& c : cases) {
    MultiTaskCriterion crit(json{{"nc", 2}, {"tasks", c.tasks}}, car_lane());
    EXPECT_EQ(crit->num_kpts, c.num_kpts) << c.tasks.dump();
    EXPECT_EQ(crit->n_pline, c.n_pline) << c.tasks.dump();
    // The sigma table keeps at least one column even with no keypoints.
    EXPECT_EQ(crit->kpt_sigmas.size(1), std::max<std::int64_t>(c.num_kpts, 1));
  }
  // A config without nc fails with a KeyError naming "nc".
  EXPECT_ERROR(MultiTaskCriterion(json{{"tasks", json::object()}}, car_lane()), KeyError, "nc");
}

TEST(MultiTaskCriterion, RefineHeadIsTheGivenObject) {
  // The head is a shared handle; the criterion must hold this exact module, registered as its sole
  // child.
  nemrak::models::heads::RefineHead head(4, 8, 4);
  MultiTaskCriterion crit(MODEL_CFG, car_lane(), nullptr, head);
  EXPECT_EQ(crit->refine_head.get(), head.get());
  EXPECT_EQ(nemrak::test::child_names(*crit), (Strings{"refine_head"}));
  // The criterion has no parameters of its own beyond the head's.
  EXPECT_TRUE(crit->parameters().size() == head->parameters().size());
}

TEST(MultiTaskCriterion, AnchorCacheAndZero) {
  MultiTaskCriterion crit(MODEL_CFG, car_lane());
  // Two levels, 2x2 and 1x1, giving 5 anchors in all.
  const nemrak::models::FeatShapes shapes{{2, 2}, {1, 1}};
  const auto first = crit->_anchors(shapes, at::kCPU, {8, 16});
  const auto again = crit->_anchors(shapes, at::kCPU, {8, 16});
  const auto other = crit->_anchors(shapes, at::kCPU, {4, 8});
  // The same shapes, device and strides return the cached tensor; different strides build a new
  // one.
  EXPECT_EQ(first.points.data_ptr(), again.points.data_ptr());
  EXPECT_NE(first.points.data_ptr(), other.points.data_ptr());
  // Anchor 4 is the single cell of the second level at stride 8, so its centre x is 0.5 × 8 = 4.
  EXPECT_EQ(other.points[4][0].item<float>(), 4.0f);

  const at::Tensor empty = at::empty({0, 3}, at::kHalf).requires_grad_();
  // Even from an empty half tensor, `_zero` gives a float scalar 0 that requires grad, so it can
  // be summed into the total and backpropagated.
  const at::Tensor z = MultiTaskCriterionImpl::_zero(empty);
  EXPECT_EQ(z.dim(), 0);
  EXPECT_EQ(z.scalar_type(), at::kFloat);
  EXPECT_EQ(z.item<float>(), 0.0f);
  EXPECT_TRUE(z.requires_grad());

  const at::Tensor x = at::randn({3}).requires_grad_();
  // Backward through `_zero` gives all-zero gradients of the input's shape, not an undefined
  // gradient.
  MultiTaskCriterionImpl::_zero(x).backward();
  EXPECT_TRUE(at::equal(x.grad(), at::zeros({3})));
}

TEST(LossStats, KeysInOrderAndLookup) {
  LossStats s;
  // Fields are set in the order num_pos, cls, tag, but keys() and for_each follow a fixed order
  // with num_pos last and unset fields left out.
  s.num_pos = at::scalar_tensor(2.0);
  s.cls = at::scalar_tensor(1.0);
  s.tag = at::scalar_tensor(3.0);
  EXPECT_EQ(s.keys(), (Strings{"cls", "tag", "num_pos"}));
  Strings seen;
  s.for_each([&](std::string_view name, const at::Tensor&) { seen.emplace_back(name); });
  EXPECT_EQ(seen, s.keys());
  EXPECT_EQ(s.at("tag").item<double>(), 3.0);
  EXPECT_TRUE(s.contains("cls"));
  EXPECT_FALSE(s.contains("box"));
  // Lookup of an unset field, or of a name that is not a field such as "total", throws a KeyError
  // naming it.
  EXPECT_ERROR(s.at("box"), KeyError, "box");
  EXPECT_ERROR(s.at("total"), KeyError, "total");
}

// ---------------------------------------------------------------------------
// Forward: a row of anchors at stride 8, (4, 4), (12, 4), (20, 4), ... Ground
// truth i covers anchor i alone, [8i + 1, 0, 8i + 7, 8]; anchor i predicts a box
// inside it, [8i + 1, 4 - 4q, 8i + 7, 4 + 4q], so its IoU with ground truth i is
// q. With every class logit 0 the binary cross-entropy of each element is log 2
// whatever its target.

constexpr std::int64_t SIDE = 32;

// Ground-truth box i: 6 wide and 8 high, covering only anchor i, whose centre is (8i + 4, 4).
std::array<float, 4> gt_box(std::int64_t i) {
  const auto x = static_cast<float>(8 * i);
  return {x + 1, 0, x + 7, 8};
}
// Same width and x range as gt_box(i), height 8q and centred vertically, so it lies inside the
// ground truth and its IoU is 6·8q / 48 = q.
std::array<float, 4> pred_box(std::int64_t i, double q) {
  const auto x = static_cast<float>(8 * i);
  const auto e = static_cast<float>(4 * q);
  return {x + 1, 4 - e, x + 7, 4 + e};
}

// Raw outputs of B images over `n` anchors; q[b][i] is the IoU of anchor i's box
// with ground truth i (anchors without a designed box use q = 0.5).
RawOutputs row_outputs(const std::vector<std::vector<double>>& q, std::int64_t n, std::int64_t nc) {
  // One level of 1 × n anchors at stride 8, with zero class logits that require grad.
  const auto B = static_cast<std::int64_t>(q.size());
  RawOutputs out;
  out.feat_shapes = {{1, n}};
  out.strides = std::vector<std::int64_t>{8};
  out.cls_raw = at::zeros({B, n, nc}).requires_grad_();
  at::Tensor box = at::empty({B, n, 4});
  for (std::int64_t b = 0; b < B; ++b) {
    for (std::int64_t i = 0; i < n; ++i) {
      const double qi = i < static_cast<std::int64_t>(q[b].size()) ? q[b][i] : 0.5;
      // The raw distances are softplus inverses chosen so that decoding at stride 8 gives left and
      // right distances of 3 and top and bottom distances of 4q from the anchor centre, i.e.
      // pred_box(i, qi).
      const float lr = softplus_inverse(3, 8), tb = softplus_inverse(4 * qi, 8);
      box[b][i] = at::tensor({lr, tb, lr, tb});
    }
  }
  out.box_raw = box.requires_grad_();
  return out;
}

// Per-positive box loss 1 - CIoU for the designed prediction of anchor i.
double one_minus_ciou(std::int64_t i, double q) {
  return 1.0 - ciou(boxes_of({pred_box(i, q)}), boxes_of({gt_box(i)})).item<double>();
}

TEST(CriterionForward, ClassColumnsFollowTheSourceFlags) {
  // No positive anchor: every supervised, non-ignored element costs log 2 and
  // the normaliser is 1. Columns: car, lane (polyline). Four anchors per image.
  struct Case {
    const char* name;
    Source src;
    bool ignore_row;  // an ignore box over anchor 0
    double supervised;
  };
  // Supervised element counts: four anchors times the class columns that the source flags enable.
  // A rectangle, polygon or keypoint source enables the car column; a polyline source enables the
  // lane column; both give 8. An ignore box over anchor 0 removes that anchor from every enabled
  // column, giving 3 or 6.
  const Case cases[] = {
      {"rect", {.rect = true}, false, 4},
      {"polygon", {.rect = false, .polygon = true}, false, 4},
      {"keypoint", {.rect = false, .keypoint = true}, false, 4},
      {"polyline", {.rect = false, .polyline = true}, false, 4},
      {"rect and polyline", {.rect = true, .polyline = true}, false, 8},
      {"nothing", {.rect = false}, false, 0},
      {"rect, ignored anchor", {.rect = true}, true, 3},
      {"both, ignored anchor", {.rect = true, .polyline = true}, true, 6},
  };
  for (const Case& c : cases) {
    std::vector<Row> rows;
    if (c.ignore_row) rows.push_back({.box = gt_box(0), .cls = 0, .ignore = true});
    const Batch batch = collate({make_item(rows, c.src, SIDE)});
    MultiTaskCriterion crit(MODEL_CFG, car_lane());
    // An empty q list makes every anchor use q = 0.5, but with no ground truth there are no
    // positives.
    const auto [total, stats] = crit(row_outputs({{}}, 4, 2), batch);
    EXPECT_NEAR(stats.cls.item<double>(), c.supervised * LOG2, 1e-5) << c.name;
    EXPECT_EQ(stats.box.item<double>(), 0.0) << c.name;
    EXPECT_EQ(stats.num_pos.item<double>(), 0.0) << c.name;
  }
  // Per image: image 0 provides rectangles only, image 1 polylines only.
  const Batch mixed = collate({make_item({}, {.rect = true}, SIDE),
                               make_item({}, {.rect = false, .polyline = true}, SIDE)});
  MultiTaskCriterion crit(MODEL_CFG, car_lane());
  // Flags apply per image: 4 car elements from image 0 plus 4 lane elements from image 1.
  EXPECT_NEAR(crit(row_outputs({{}, {}}, 4, 2), mixed).second.cls.item<double>(), 8 * LOG2, 1e-5);
}

TEST(CriterionForward, BoxWeightsWithAndWithoutFloor) {
  // Three positives of IoU 0.1, 0.5 and 0.9: their soft-target masses are (up to
  // the assigner's 1e-9 normaliser) 0.1, 0.5 and 0.9.
  const std::vector<double> q{0.1, 0.5, 0.9};
  const Batch batch = collate({make_item(
      {{.box = gt_box(0)}, {.box = gt_box(1)}, {.box = gt_box(2)}}, {.rect = true}, SIDE)});
  const double m0 = one_minus_ciou(0, 0.1), m1 = one_minus_ciou(1, 0.5),
               m2 = one_minus_ciou(2, 0.9);

  MultiTaskCriterion plain(MODEL_CFG, car_lane());
  const auto [total, stats] = plain(row_outputs({q}, 3, 2), batch);
  // The normaliser is the total target mass, 0.1 + 0.5 + 0.9 = 1.5.
  const double norm = 1.5;
  EXPECT_EQ(stats.keys(), (Strings{"cls", "box", "num_pos"}));
  EXPECT_EQ(stats.num_pos.item<double>(), 3.0);
  // A rectangle source supervises only the car column, so the 3 anchors give 3 elements at log 2
  // each.
  EXPECT_NEAR(stats.cls.item<double>(), 3 * LOG2 / norm, 1e-3);
  EXPECT_NEAR(stats.box.item<double>(), (m0 * 0.1 + m1 * 0.5 + m2 * 0.9) / norm, 1e-3);
  // Total = 0.5 × cls + 7.5 × box, from the default weights.
  EXPECT_NEAR(total.item<double>(), 0.5 * stats.cls.item<double>() + 7.5 * stats.box.item<double>(),
              1e-5);

  // The final argument is the assigner config. A floor of 0.3 raises the 0.1 box weight to 0.3, so
  // the box term is divided by 0.3 + 0.5 + 0.9 = 1.7.
  MultiTaskCriterion floored(MODEL_CFG, car_lane(), nullptr, nullptr, json{{"w_box_floor", 0.3}});
  const auto fl = floored(row_outputs({q}, 3, 2), batch).second;
  EXPECT_NEAR(fl.box.item<double>(), (m0 * 0.3 + m1 * 0.5 + m2 * 0.9) / 1.7, 1e-5);
  // The class loss is unchanged, so the floor affects only the box weights and not the class
  // normaliser.
  EXPECT_NEAR(fl.cls.item<double>(), stats.cls.item<double>(), 1e-7);
}

TEST(CriterionForward, PolylineObjectOutsideItsSourceKeepsBoxLossOnly) {
  // Image from a rectangle source: cars at anchors 0 and 1 (IoU 0.9), a lane at
  // anchor 2 (IoU 0.5). The lane's anchor carries box loss, but neither its class
  // column nor its target mass counts: norm = 1.8.
  const Batch batch =
      collate({make_item({{.box = gt_box(0)}, {.box = gt_box(1)}, {.box = gt_box(2), .cls = 1}},
                         {.rect = true}, SIDE)});
  MultiTaskCriterion crit(MODEL_CFG, car_lane());
  const auto stats = crit(row_outputs({{0.9, 0.9, 0.5}}, 3, 2), batch).second;
  // Only the two cars' masses count: 0.9 + 0.9 = 1.8.
  const double norm = 1.8;
  EXPECT_NEAR(stats.cls.item<double>(), 3 * LOG2 / norm, 1e-5);
  const double box =
      (one_minus_ciou(0, 0.9) * 0.9 + one_minus_ciou(1, 0.9) * 0.9 + one_minus_ciou(2, 0.5) * 0.5) /
      norm;
  EXPECT_NEAR(stats.box.item<double>(), box, 1e-5);
}

TEST(CriterionForward, GradientsReachClassAndBoxOutputsOnly) {
  const Batch batch = collate({make_item({{.box = gt_box(1)}}, {.rect = true}, SIDE)});
  MultiTaskCriterion crit(MODEL_CFG, car_lane());
  RawOutputs preds = row_outputs({{0.5, 0.5, 0.5}}, 3, 2);
  const auto [total, stats] = crit(preds, batch);
  EXPECT_TRUE(total.requires_grad());
  // Every stats entry is a detached 0-d scalar; only the total carries the graph.
  stats.for_each([](std::string_view name, const at::Tensor& t) {
    EXPECT_FALSE(t.requires_grad()) << name;
    EXPECT_EQ(t.dim(), 0) << name;
  });
  EXPECT_TRUE(stats.num_pos.device().is_cpu());
  total.backward();
  EXPECT_GT(preds.cls_raw.grad().abs().sum().item<double>(), 0.0);
  // Only the positive anchor's box gets a gradient.
  const at::Tensor box_grad = preds.box_raw.grad().abs().sum(-1)[0];
  EXPECT_EQ(box_grad[0].item<double>(), 0.0);
  EXPECT_GT(box_grad[1].item<double>(), 0.0);
  EXPECT_EQ(box_grad[2].item<double>(), 0.0);
}

TEST(CriterionForward, EmptyBatchKeepsTheBoxOutputInTheGraph) {
  const Batch batch = collate({make_item({}, {.rect = true}, SIDE)});
  MultiTaskCriterion crit(MODEL_CFG, car_lane());
  RawOutputs preds = row_outputs({{}}, 3, 2);
  const auto [total, stats] = crit(preds, batch);
  // With no positives the box term is zero, yet backward must still give box_raw a defined,
  // all-zero gradient.
  EXPECT_EQ(stats.box.item<double>(), 0.0);
  total.backward();
  EXPECT_TRUE(preds.box_raw.grad().defined());
  EXPECT_EQ(preds.box_raw.grad().abs().sum().item<double>(), 0.0);
}

TEST(CriterionForward, ZeroClassLogitsGetTheSigmoidGradient) {
  // Four anchors, two plain categories, only a padded row: every element
  // costs log 2 against target 0, and its gradient is sigmoid(0) - 0 = 0.5,
  // times the class weight 0.5 in the total.
  const Batch batch = collate({make_item({}, {.rect = true}, SIDE)});
  // Neither category is a polyline, so a rectangle source supervises both columns: 4 anchors × 2
  // columns × log 2 = 5.545177 over a normaliser of 1, and the total is 0.5 × 5.545177.
  MultiTaskCriterion crit(MODEL_CFG,
                          make_taxonomy(json::array({{{"name", "car"}}, {{"name", "bus"}}})));
  RawOutputs preds = row_outputs({{}}, 4, 2);
  const auto [total, stats] = crit(preds, batch);
  EXPECT_NEAR(stats.cls.item<double>(), 5.545177, 1e-5);
  EXPECT_NEAR(total.item<double>(), 2.772589, 1e-5);
  total.backward();
  // Each element's gradient is 0.5 (sigmoid) × 0.5 (class weight) = 0.25.
  EXPECT_TRUE(at::allclose(preds.cls_raw.grad(), at::full({1, 4, 2}, 0.25)))
      << preds.cls_raw.grad();
}

TEST(CriterionForward, MissingStridesUseTheDefaultLevels) {
  // Three levels of a 32-pixel input at strides 8, 16, 32.
  const Batch batch = collate({make_item({{.box = {2, 2, 20, 20}}}, {.rect = true}, SIDE)});
  MultiTaskCriterion crit(MODEL_CFG, car_lane());
  RawOutputs preds;
  // 16 + 4 + 1 = 21 anchors for a 32-pixel input.
  preds.feat_shapes = {{4, 4}, {2, 2}, {1, 1}};
  preds.cls_raw = at::zeros({1, 21, 2});
  preds.box_raw = at::zeros({1, 21, 4});
  // Without strides the default levels must give the same total as explicit strides 8, 16, 32, and
  // the box must produce positives.
  const auto without = crit(preds, batch);
  preds.strides = std::vector<std::int64_t>{8, 16, 32};
  const auto with = crit(preds, batch);
  EXPECT_EQ(without.first.item<double>(), with.first.item<double>());
  EXPECT_GT(without.second.num_pos.item<double>(), 0.0);
}

TEST(CriterionForward, RefusesMismatchedOutputs) {
  // The second image has no objects, so the collated gt_boxes is (2, 1, 4).
  const Batch batch = collate(
      {make_item({{.box = gt_box(0)}}, {.rect = true}, SIDE), make_item({}, {.rect = true}, SIDE)});
  MultiTaskCriterion crit(MODEL_CFG, car_lane());
  struct Case {
    const char* name;
    at::Tensor cls, box;
    std::string message;
  };
  // Each case breaks one check against the four anchors of feat_shapes {1, 4}, the two batch
  // images or the two categories. The error names the shapes involved.
  const Case cases[] = {
      {"class count", at::zeros({2, 4, 5}), at::zeros({2, 4, 4}),
       "cls_raw has 5 class columns but the label space has 2 categories"},
      {"cls batch", at::zeros({3, 4, 2}), at::zeros({2, 4, 4}),
       "cls_raw of shape (3, 4, 2) and gt_boxes of shape (2, 1, 4) differ in batch size"},
      {"box batch", at::zeros({2, 4, 2}), at::zeros({1, 4, 4}),
       "box_raw of shape (1, 4, 4) and gt_boxes of shape (2, 1, 4) differ in batch size"},
      {"cls anchors", at::zeros({2, 5, 2}), at::zeros({2, 4, 4}),
       "cls_raw of shape (2, 5, 2) does not hold the 4 anchors of feat_shapes"},
      {"box anchors", at::zeros({2, 4, 2}), at::zeros({2, 3, 4}),
       "box_raw of shape (2, 3, 4) does not hold the 4 anchors of feat_shapes"},
      {"cls rank", at::zeros({2, 4}), at::zeros({2, 4, 4}),
       "cls_raw must be (B, A, C), got (2, 4)"},
  };
  for (const Case& c : cases) {
    RawOutputs preds;
    preds.feat_shapes = {{1, 4}};
    preds.strides = std::vector<std::int64_t>{8};
    preds.cls_raw = c.cls;
    preds.box_raw = c.box;
    SCOPED_TRACE(c.name);
    EXPECT_ERROR(crit(preds, batch), ValueError, c.message);
  }
  RawOutputs no_box = row_outputs({{}, {}}, 4, 2);
  // A missing output or batch field gives a KeyError naming that field, not a ValueError.
  no_box.box_raw = at::Tensor();
  EXPECT_ERROR(crit(no_box, batch), KeyError, "box_raw");
  Batch no_flag = batch;
  no_flag.has_rect = at::Tensor();
  EXPECT_ERROR(crit(row_outputs({{}, {}}, 4, 2), no_flag), KeyError, "has_rect");
}

}  // namespace
