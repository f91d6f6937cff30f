/*
 * Computes the multi-task training loss of a dense detector: a classification BCE against soft
 * targets from the assigner, a CIoU box term on the positives, and optional mask, refine,
 * keypoint, visibility, polyline and tag terms, each multiplied by its weight and summed.
 * Construction merges the caller's weight and assigner tables over defaults and builds per-class
 * buffers from the taxonomy. forward checks the output shapes, decodes boxes on a cached anchor
 * grid and runs `assign` on detached predictions. The positives it yields, as parallel (image,
 * anchor, ground truth) index tensors, drive every task term. LossStats carries each term
 * detached, plus the positive count, for logging.
 */
#include "nemrak/losses/losses.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <string>

#include <ATen/ATen.h>
#include <ATen/ExpandUtils.h>
#include <c10/core/GradMode.h>
#include <torch/csrc/autograd/custom_function.h>

#include "losses_detail.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/losses/assigner.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/pyjson.hpp"
#include "nemrak/utils/tensor_check.hpp"
#include "nemrak/utils/tv_ops.hpp"

namespace nemrak::losses {

using at::indexing::Slice;
using json = nlohmann::ordered_json;

namespace detail {

namespace {

// The value is the stable form max(x, 0) - x·t + log(1 + e^(-|x|)); its
// gradient is taken analytically, sigmoid(x) - t, because differentiating
// through max(x, 0) and |x| gives 1 - t at x = 0, where freshly initialised
// and zero-padded logits sit.
struct BceLogits : torch::autograd::Function<BceLogits> {
  // Saves the inputs for backward. Example: x = 0, t = 1 gives 0 - 0 + log(1 + 1) ≈ 0.693, the
  // same as -log(sigmoid(0)).
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& x,
                            const at::Tensor& t) {
    ctx->save_for_backward({x, t});
    return x.clamp_min(0.0) - x * t + at::log1p(at::exp(-x.abs()));
  }

  // At x = 0, t = 1 this returns g·(0.5 - 1) = -0.5·g, the true derivative of the loss.
  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const torch::autograd::variable_list saved = ctx->get_saved_variables();
    const at::Tensor &x = saved[0], &t = saved[1], &g = grads[0];
    at::Tensor dx, dt;
    // sum_to folds a gradient that was broadcast between x and t back onto each input's own shape.
    // dt is the derivative of the -x·t term, the only one that depends on t.
    if (ctx->needs_input_grad(0)) dx = at::sum_to(g * (at::sigmoid(x) - t), x.sizes());
    if (ctx->needs_input_grad(1)) dt = at::sum_to(-g * x, t.sizes());
    return {dx, dt};
  }
};

}  // namespace

// Elementwise and unreduced: callers weight, sum or average it themselves.
at::Tensor bce_logits(const at::Tensor& x, const at::Tensor& t) { return BceLogits::apply(x, t); }

// Each box keeps its centre form: width and height are scaled by independent factors in [1 -
// scale, 1 + scale), and the centre moves by up to shift times the width or height.
at::Tensor jitter_rois(const at::Tensor& boxes, double scale, double shift) {
  const at::Tensor x1 = boxes.select(1, 0), y1 = boxes.select(1, 1);
  const at::Tensor x2 = boxes.select(1, 2), y2 = boxes.select(1, 3);
  const at::Tensor cx = (x1 + x2) / 2, cy = (y1 + y2) / 2;
  const at::Tensor w = x2 - x1, h = y2 - y1;
  // Default floating type, like every draw of the default generator.
  const at::Tensor r =
      at::rand({boxes.size(0), 4}, at::TensorOptions().device(boxes.device())) * 2 - 1;
  // Example: box (0, 0, 10, 10), scale 0.1, shift 0.05, r = (0.5, 0, -0.5, 0) gives w2 = 10.5, h2
  // = 10, cx2 = 5 - 0.25 = 4.75, so the box becomes (-0.5, 0, 10, 10).
  const at::Tensor w2 = w * (1 + scale * r.select(1, 0));
  const at::Tensor h2 = h * (1 + scale * r.select(1, 1));
  const at::Tensor cx2 = cx + shift * w * r.select(1, 2);
  const at::Tensor cy2 = cy + shift * h * r.select(1, 3);
  return at::stack({cx2 - w2 / 2, cy2 - h2 / 2, cx2 + w2 / 2, cy2 + h2 / 2}, 1);
}

namespace {

// A batch entry the criterion needs; KeyError naming it when it is missing.
const at::Tensor& need(const data::Batch& batch, std::string_view name) {
  const at::Tensor& t = batch.at(name);
  // An entry that is present but undefined counts as missing.
  if (!t.defined()) throw KeyError(std::string(name));
  return t;
}

// A table entry looked up by key; KeyError naming it when it was removed.
const json& entry_of(const json& table, const char* key) {
  const auto it = table.find(key);
  if (it == table.end()) throw KeyError(key);
  return *it;
}

// Shallow update of `table` by the caller's map; values are kept as given.
void merge(json& table, const json& overrides, const char* what) {
  // A falsy override (null, empty map) leaves the defaults untouched. A truthy value that is not a
  // map raises TypeError. Keys absent from the defaults are added as well.
  if (!utils::py_truthy(overrides)) return;
  NEMRAK_CHECK(overrides.is_object(), TypeError, "{} must be a mapping", what);
  for (const auto& [key, value] : overrides.items()) table[key] = value;
}

// A sub-map of the model section; absent or not a map counts as empty.
const json& sub_map(const json& parent, const char* key) {
  // One shared empty object, so a reference to it stays valid after return.
  static const json empty = json::object();
  if (!parent.is_object()) return empty;
  const auto it = parent.find(key);
  return it != parent.end() && it->is_object() ? *it : empty;
}

// The size of one task among a map's entries (`enabled` tested for truth).
std::int64_t task_size(const json& tasks, const char* task, const char* key, std::int64_t dflt) {
  const json& t = sub_map(tasks, task);
  const auto enabled = t.find("enabled");
  // A task that is absent or disabled has size 0 whatever its key says. Example: polyline enabled
  // without "n_points" gives the default 16.
  if (enabled == t.end() || !utils::py_truthy(*enabled)) return 0;
  const auto it = t.find(key);
  return it == t.end() ? dflt : utils::py_int(*it);
}

// Python's clamp of a tensor element to [lo, hi]: NaN stays NaN.
double clamp_to(double v, double lo, double hi) {
  // Example: clamp_to(5.7, 0, 3) = 3, and clamp_to(-2, 0, 3) = 0.
  return std::isnan(v) ? v : std::min(std::max(v, lo), hi);
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------
// LossStats

const at::Tensor* LossStats::entry(std::size_t i) const {
  // Position i names the i-th of these nine fields, so KEYS must list the names in this same
  // order.
  const at::Tensor* slots[] = {&cls, &box, &mask, &refine, &kpt, &vis, &poly, &tag, &num_pos};
  return slots[i];
}

at::Tensor& LossStats::slot(std::string_view name) {
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    // Returns the slot even while it is undefined, so forward can assign into it. The const_cast
    // undoes only the const that entry adds to this object's own member.
    if (KEYS[i] == name) return *const_cast<at::Tensor*>(entry(i));
  }
  throw KeyError(std::string(name));
}

std::vector<std::string> LossStats::keys() const {
  std::vector<std::string> out;
  // Lists whatever for_each visits.
  for_each([&](std::string_view name, const at::Tensor&) { out.emplace_back(name); });
  return out;
}

bool LossStats::contains(std::string_view name) const {
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    // A known name counts as present only once its tensor is defined.
    if (KEYS[i] == name) return entry(i)->defined();
  }
  return false;
}

const at::Tensor& LossStats::at(std::string_view name) const {
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    // Unknown names and undefined slots both raise KeyError.
    if (KEYS[i] == name && entry(i)->defined()) return *entry(i);
  }
  throw KeyError(std::string(name));
}

// ---------------------------------------------------------------------------
// Module functions

std::pair<at::Tensor, at::Tensor> build_class_meta(const data::Taxonomy& taxonomy,
                                                   std::int64_t num_kpts) {
  // k is at least 1, so sigmas keeps one column even without keypoints.
  const std::int64_t c = taxonomy.num_categories();
  const std::int64_t k = std::max<std::int64_t>(num_kpts, 1);
  at::Tensor is_polyline = at::zeros({c}, at::kBool);
  at::Tensor sigmas = at::full({c, k}, 0.05, at::kFloat);
  // Both tensors are created on the CPU, so accessors write them in place.
  auto poly = is_polyline.accessor<bool, 1>();
  auto sig = sigmas.accessor<float, 2>();
  for (std::int64_t cid = 0; cid < c; ++cid) {
    poly[cid] = taxonomy.is_polyline(cid);
    const std::vector<float> given = taxonomy.kpt_sigmas(cid);
    // Sigmas beyond num_kpts are ignored, and missing ones stay 0.05. Example: num_kpts 3 with two
    // given sigmas leaves the third at 0.05.
    const auto n = std::min<std::int64_t>(num_kpts, static_cast<std::int64_t>(given.size()));
    for (std::int64_t j = 0; j < n; ++j) sig[cid][j] = given[j];
  }
  return {is_polyline, sigmas};
}

// Row-wise CIoU of paired (N, 4) xyxy boxes: IoU minus the squared centre distance over the
// squared enclosing diagonal, minus an aspect-ratio term. Identical boxes give about 1.
at::Tensor ciou(const at::Tensor& box1, const at::Tensor& box2) {
  const at::Tensor b1 = box1.to(at::kFloat), b2 = box2.to(at::kFloat);
  const auto col = [](const at::Tensor& b, int i) { return b.select(1, i); };
  // Clamping sizes at EPS keeps the atan ratios and the union finite for degenerate boxes.
  const at::Tensor w1 = (col(b1, 2) - col(b1, 0)).clamp_min(EPS);
  const at::Tensor h1 = (col(b1, 3) - col(b1, 1)).clamp_min(EPS);
  const at::Tensor w2 = (col(b2, 2) - col(b2, 0)).clamp_min(EPS);
  const at::Tensor h2 = (col(b2, 3) - col(b2, 1)).clamp_min(EPS);

  const at::Tensor lt = at::maximum(b1.slice(1, 0, 2), b2.slice(1, 0, 2));
  const at::Tensor rb = at::minimum(b1.slice(1, 2, 4), b2.slice(1, 2, 4));
  const at::Tensor wh = (rb - lt).clamp_min(0.0);
  const at::Tensor inter = wh.select(1, 0) * wh.select(1, 1);
  const at::Tensor uni = w1 * h1 + w2 * h2 - inter;
  const at::Tensor iou = inter / (uni + EPS);

  // Corners of the smallest box enclosing both; c2 is the square of its diagonal.
  const at::Tensor lt_e = at::minimum(b1.slice(1, 0, 2), b2.slice(1, 0, 2));
  const at::Tensor rb_e = at::maximum(b1.slice(1, 2, 4), b2.slice(1, 2, 4));
  const at::Tensor diag = rb_e - lt_e;
  const at::Tensor c2 = diag.select(1, 0).pow(2) + diag.select(1, 1).pow(2) + EPS;

  const at::Tensor dc =
      (b1.slice(1, 0, 2) + b1.slice(1, 2, 4)) / 2 - (b2.slice(1, 0, 2) + b2.slice(1, 2, 4)) / 2;
  const at::Tensor rho2 = dc.select(1, 0).pow(2) + dc.select(1, 1).pow(2);

  // 4/π² scales the squared difference of aspect angles into [0, 1].
  const double k = 4.0 / (std::numbers::pi * std::numbers::pi);
  const at::Tensor v = k * (at::atan(w2 / h2) - at::atan(w1 / h1)).pow(2);
  at::Tensor alpha;
  {
    // alpha is built without gradient, so it acts as a constant weight and gradient reaches the
    // boxes only through v, IoU and the distance term.
    const at::NoGradGuard no_grad;
    alpha = v / (1 - iou + v + EPS);
  }
  return iou - rho2 / c2 - alpha * v;
}

// Per-sample soft Dice on flattened sigmoid maps, averaged over the batch. eps keeps the ratio
// defined when prediction and target sums are both near 0, pulling the loss toward 0 there.
at::Tensor dice_loss(const at::Tensor& logits, const at::Tensor& targets, double eps) {
  const at::Tensor p = at::sigmoid(logits).flatten(1);
  const at::Tensor t = targets.flatten(1);
  const at::Tensor inter = (p * t).sum(1);
  return (1 - (2.0 * inter + eps) / (p.sum(1) + t.sum(1) + eps)).mean();
}

// ---------------------------------------------------------------------------
// Construction

MultiTaskCriterionImpl::MultiTaskCriterionImpl(const json& model_cfg,
                                               const data::Taxonomy& taxonomy, const json& loss_cfg,
                                               models::heads::RefineHead refine,
                                               const json& assign_cfg_in) {
  // refine_jitter rides in the weight table so loss_cfg can set it. It is then removed, leaving w
  // with term weights only.
  json weights = {{"box", 7.5},  {"cls", 0.5}, {"mask", 2.5},   {"kpt", 12.0},         {"vis", 1.0},
                  {"poly", 5.0}, {"tag", 1.0}, {"refine", 2.5}, {"refine_jitter", 0.0}};
  detail::merge(weights, loss_cfg, "loss_cfg");
  refine_jitter = utils::py_float(weights["refine_jitter"]);
  weights.erase("refine_jitter");

  // Assigner defaults. forward reads these keys on every call and raises KeyError for any that is
  // missing.
  json table = {{"topk", 10},          {"alpha", 0.5},    {"beta", 6.0},
                {"target_floor", 0.0}, {"rescue", false}, {"w_box_floor", W_BOX_FLOOR}};
  detail::merge(table, assign_cfg_in, "assign_cfg");
  assign_cfg = std::move(table);

  NEMRAK_CHECK(model_cfg.is_object(), TypeError, "model_cfg must be a mapping");
  const auto offset = model_cfg.find("box_offset");
  box_offset = offset == model_cfg.end() ? 0.0 : utils::py_float(*offset);
  // The refine head is registered only when given; _mask_loss skips refinement on an empty holder.
  if (!refine.is_empty()) refine_head = register_module("refine_head", refine);
  w = std::move(weights);
  const auto nc_it = model_cfg.find("nc");
  if (nc_it == model_cfg.end()) throw KeyError("nc");
  // nc is stored as the JSON value given.
  nc = *nc_it;

  const json& tasks = detail::sub_map(model_cfg, "tasks");
  // A disabled keypoint task gives num_kpts 0, which makes _kpt_loss return zeros.
  num_kpts = detail::task_size(tasks, "keypoint", "num_kpts", 0);
  n_pline = detail::task_size(tasks, "polyline", "n_points", 16);

  auto [is_poly, sigmas] = build_class_meta(taxonomy, std::max<std::int64_t>(num_kpts, 1));
  // Rebuilt from the label space whenever a criterion is built; registered so
  // that moving the criterion moves them.
  is_polyline_cls = register_buffer("is_polyline_cls", is_poly);
  kpt_sigmas = register_buffer("kpt_sigmas", sigmas);
}

infer::AnchorGrid MultiTaskCriterionImpl::_anchors(const models::FeatShapes& feat_shapes,
                                                   c10::Device device,
                                                   const std::vector<std::int64_t>& strides) {
  // Grids are cached per (feature shapes, strides, device) and built once per distinct key.
  AnchorKey key{feat_shapes, strides, device.str()};
  auto it = _anchor_cache.find(key);
  if (it == _anchor_cache.end()) {
    it = _anchor_cache.emplace(std::move(key), infer::make_anchors(feat_shapes, strides, device))
             .first;
  }
  return it->second;
}

at::Tensor MultiTaskCriterionImpl::_zero(const at::Tensor& t) {
  // A zero that stays in t's autograd graph, so backward still reaches the parameters behind t,
  // with zero gradient.
  return t.to(at::kFloat).sum() * 0.0;
}

// ---------------------------------------------------------------------------
// Forward

namespace {

// Shapes of the class and box outputs against the batch and the anchor grid,
// checked before anything indexes them.
void check_outputs(const at::Tensor& cls_raw, const at::Tensor& box_raw, const at::Tensor& gt_boxes,
                   const models::FeatShapes& feat_shapes, std::int64_t n_classes) {
  // Class columns must equal the number of taxonomy categories, since is_polyline_cls is indexed
  // by column.
  NEMRAK_CHECK(cls_raw.dim() == 3, ValueError, "cls_raw must be (B, A, C), got {}",
               utils::shape_of(cls_raw));
  NEMRAK_CHECK(cls_raw.size(2) == n_classes, ValueError,
               "cls_raw has {} class columns but the label space has {} categories",
               cls_raw.size(2), n_classes);
  NEMRAK_CHECK(box_raw.dim() == 3, ValueError, "box_raw must be (B, A, R), got {}",
               utils::shape_of(box_raw));
  NEMRAK_CHECK(gt_boxes.dim() == 3 && gt_boxes.size(2) == 4, ValueError,
               "gt_boxes must be (B, M, 4), got {}", utils::shape_of(gt_boxes));
  std::int64_t anchors = 0;
  // Example: feature shapes (80, 80), (40, 40) and (20, 20) give 6400 + 1600 + 400 = 8400 anchors.
  for (const auto& [h, w] : feat_shapes) anchors += h * w;
  for (const auto* t : {&cls_raw, &box_raw}) {
    const char* name = t == &cls_raw ? "cls_raw" : "box_raw";
    NEMRAK_CHECK(t->size(0) == gt_boxes.size(0), ValueError,
                 "{} of shape {} and gt_boxes of shape {} differ in batch size", name,
                 utils::shape_of(*t), utils::shape_of(gt_boxes));
    NEMRAK_CHECK(t->size(1) == anchors, ValueError,
                 "{} of shape {} does not hold the {} anchors of feat_shapes", name,
                 utils::shape_of(*t), anchors);
  }
}

}  // namespace

std::pair<at::Tensor, LossStats> MultiTaskCriterionImpl::forward(const models::RawOutputs& preds,
                                                                 const data::Batch& batch) {
  const at::Tensor& gt_boxes = detail::need(batch, "gt_boxes");
  // The device of gt_boxes decides where the anchors are built.
  const c10::Device device = gt_boxes.device();
  check_outputs(preds.at("cls_raw"), preds.at("box_raw"), gt_boxes, preds.feat_shapes,
                is_polyline_cls.size(0));
  // Predictions without strides fall back to infer::STRIDES.
  const auto [points, strides] =
      _anchors(preds.feat_shapes, device, preds.strides.value_or(infer::STRIDES));

  LossStats losses;
  const at::Tensor cls_raw = preds.at("cls_raw").to(at::kFloat);
  const at::Tensor box_raw = preds.at("box_raw").to(at::kFloat);
  const at::Tensor pred_boxes = infer::decode_boxes(box_raw, points, strides, box_offset);

  AssignOptions options;
  // Options are reread from assign_cfg on each call.
  options.topk = utils::py_int(detail::entry_of(assign_cfg, "topk"));
  options.alpha = utils::py_float(detail::entry_of(assign_cfg, "alpha"));
  options.beta = utils::py_float(detail::entry_of(assign_cfg, "beta"));
  options.strides = strides;
  options.target_floor = utils::py_float(detail::entry_of(assign_cfg, "target_floor"));
  options.rescue = utils::py_truthy(detail::entry_of(assign_cfg, "rescue"));
  // The assigner sees detached probabilities and boxes, so no gradient flows through the targets.
  const AssignResult res = assign(cls_raw.detach().sigmoid(), pred_boxes.detach(), points, gt_boxes,
                                  detail::need(batch, "gt_cls"), detail::need(batch, "gt_valid"),
                                  detail::need(batch, "gt_ignore"), options);

  // A polyline category's column is supervised where the source provides
  // polylines, every other column where it provides rectangles, polygons or
  // keypoints.
  const at::Tensor box_cls_avail = detail::need(batch, "has_rect").to(at::kBool) |
                                   detail::need(batch, "has_polygon").to(at::kBool) |
                                   detail::need(batch, "has_keypoint").to(at::kBool);
  const at::Tensor has_polyline = detail::need(batch, "has_polyline").to(at::kBool);
  // Example: an image with only has_rect set gets 0 in polyline columns and 1 in every other
  // column.
  const at::Tensor col_avail =
      at::where(is_polyline_cls.to(device).unsqueeze(0), has_polyline.unsqueeze(1),
                box_cls_avail.unsqueeze(1))
          .to(at::kFloat);                                                               // (B, C)
  // Anchors inside ignore regions are dropped from the class loss unless they were made positives.
  const at::Tensor keep = (res.ignore_mask.logical_not() | res.fg_mask).to(at::kFloat);  // (B, A)
  const at::Tensor cls_weight = col_avail.unsqueeze(1) * keep.unsqueeze(2);
  // Sum of the targets on available columns, at least 1: a batch without positives divides by 1,
  // not 0.
  const at::Tensor norm = (res.target_scores * col_avail.unsqueeze(1)).sum().clamp_min(1.0);
  losses.cls = (detail::bce_logits(cls_raw, res.target_scores) * cls_weight).sum() / norm;

  // P positives.
  const at::Tensor fg = res.fg_mask.nonzero();  // the one host synchronisation: P
  const at::Tensor fg_b = fg.select(1, 0), fg_a = fg.select(1, 1);
  const std::int64_t num_fg = fg_b.size(0);
  if (num_fg > 0) {
    // Each positive's weight is its target score summed over the class columns.
    at::Tensor w_box = res.target_scores.index({fg_b, fg_a}).sum(-1);
    const double floor = utils::py_float(detail::entry_of(assign_cfg, "w_box_floor"));
    const at::Tensor miss =
        1.0 - ciou(pred_boxes.index({fg_b, fg_a}), res.target_boxes.index({fg_b, fg_a}));
    // With a floor, weights are raised to it and the term is normalised by their own sum. Example:
    // weights 0.02 and 0.5 with floor 0.1 become 0.1 and 0.5, and the sum 0.6 is clamped to 1.
    // Otherwise the class loss's norm is shared.
    if (floor > 0.0) {
      w_box = w_box.clamp_min(floor);
      losses.box = (miss * w_box).sum() / w_box.sum().clamp_min(1.0);
    } else {
      losses.box = (miss * w_box).sum() / norm;
    }
  } else {
    // No positives: a graph-connected zero.
    losses.box = _zero(box_raw);
  }
  // With no positives, fg_a is an empty long tensor, which serves as an empty fg_g.
  const at::Tensor fg_g = num_fg > 0 ? res.matched_gt.index({fg_b, fg_a}) : fg_a;

  // Each task term is computed only when its head's output is present.
  if (preds.contains("coef")) {
    std::tie(losses.mask, losses.refine) = _mask_loss(preds, batch, fg_b, fg_a, fg_g);
  }
  if (preds.contains("kpt_raw")) {
    std::tie(losses.kpt, losses.vis) = _kpt_loss(preds, batch, points, strides, fg_b, fg_a, fg_g);
  }
  if (preds.contains("pline_raw")) {
    losses.poly = _pline_loss(preds, batch, points, strides, fg_b, fg_a, fg_g);
  }
  if (preds.contains("tag_logits")) losses.tag = _tag_loss(preds, batch);

  at::Tensor total;
  LossStats stats;
  losses.for_each([&](std::string_view name, const at::Tensor& value) {
    // The weight is looked up by term name; a name missing from w raises KeyError.
    const at::Tensor term = value * utils::py_float(detail::entry_of(w, std::string(name).c_str()));
    total = total.defined() ? total + term : term;
    // Stats hold detached values, so logging keeps no graph alive.
    stats.slot(name) = value.detach();
  });
  // A float scalar on the CPU.
  stats.num_pos = at::scalar_tensor(static_cast<double>(num_fg), at::kFloat);
  return {total, stats};
}

// ---------------------------------------------------------------------------
// Task terms

namespace {

// The foreground anchors that take part in a task: their row is valid for it and
// their image's source provides it. Empty when there are none at all.
at::Tensor select_fg(const data::Batch& batch, const char* row_flag, const char* image_flag,
                     const at::Tensor& fg_b, const at::Tensor& fg_g, const at::Device& device) {
  // An empty bool tensor on the target device, so callers' any() is simply false.
  if (fg_b.numel() == 0) return at::empty({0}, at::TensorOptions().dtype(at::kBool).device(device));
  // The row flag is (B, M), indexed per (image, ground truth); the image flag is (B,), indexed per
  // image.
  return detail::need(batch, row_flag).to(at::kBool).index({fg_b, fg_g}) &
         detail::need(batch, image_flag).to(at::kBool).index({fg_b});
}

}  // namespace

std::pair<at::Tensor, at::Tensor> MultiTaskCriterionImpl::_kpt_loss(
    const models::RawOutputs& preds, const data::Batch& batch, const at::Tensor& points,
    const at::Tensor& strides, const at::Tensor& fg_b, const at::Tensor& fg_a,
    const at::Tensor& fg_g) {
  const at::Tensor raw = preds.at("kpt_raw").to(at::kFloat);
  const std::int64_t k = num_kpts;
  const at::Tensor sel = select_fg(batch, "kpt_valid", "has_keypoint", fg_b, fg_g, raw.device());
  // With no keypoint per instance the visibility mean would be a NaN.
  if (k == 0 || !sel.any().item<bool>()) return {_zero(raw), _zero(raw)};

  const at::Tensor& gt_kpts = detail::need(batch, "gt_kpts");
  NEMRAK_CHECK(gt_kpts.dim() == 4 && gt_kpts.size(2) == k && gt_kpts.size(3) == 3, ValueError,
               "gt_kpts of shape {} does not hold the criterion's num_kpts {} keypoints per row",
               utils::shape_of(gt_kpts), k);
  NEMRAK_CHECK(raw.dim() == 3 && raw.size(2) == 3 * k, ValueError,
               "kpt_raw of shape {} does not hold 3 values for each of num_kpts {} keypoints",
               utils::shape_of(raw), k);

  const at::Tensor b = fg_b.index({sel}), a = fg_a.index({sel}), g = fg_g.index({sel});
  const std::int64_t n = b.size(0);
  // Per keypoint, the first two channels are offsets in stride units from the anchor point and the
  // third is a visibility logit.
  const at::Tensor r = raw.index({b, a}).reshape({n, k, 3});
  const at::Tensor xy = r.slice(2, 0, 2) * strides.index({a}).reshape({n, 1, 1}) +
                        points.index({a}).reshape({n, 1, 2});
  const at::Tensor vis_logit = r.select(2, 2);
  const at::Tensor gt = gt_kpts.index({b, g}).to(at::kFloat);
  // A keypoint counts as labeled when its visibility is at least 1.
  const at::Tensor labeled = (gt.select(2, 2) >= 1).to(at::kFloat);
  const at::Tensor gt_box = detail::need(batch, "gt_boxes").index({b, g}).to(at::kFloat);
  const at::Tensor area =
      ((gt_box.select(1, 2) - gt_box.select(1, 0)) * (gt_box.select(1, 3) - gt_box.select(1, 1)))
          .clamp_min(EPS)
          .unsqueeze(1);
  const at::Tensor sigmas =
      kpt_sigmas.to(raw.device()).index({detail::need(batch, "gt_cls").index({b, g})});
  const at::Tensor d2 = (xy - gt.slice(2, 0, 2)).pow(2).sum(-1);
  // Example: d² = 4, area = 100, σ = 0.05 gives e = 4 / (2·100·0.01) = 2, and per_kpt = 1 - e^-2 +
  // 0.2·2/10 ≈ 0.905.
  const at::Tensor e = d2 / (2 * area * (2 * sigmas).pow(2) + EPS);
  const at::Tensor norm_dist = at::sqrt(d2 + EPS) / at::sqrt(area + EPS);
  const at::Tensor per_kpt = 1 - at::exp(-e) + 0.2 * norm_dist;
  // Location is averaged over labeled keypoints only. Visibility BCE covers every keypoint, and
  // unlabeled ones target 0.
  const at::Tensor loc = (per_kpt * labeled).sum() / labeled.sum().clamp_min(1.0);
  const at::Tensor vis = detail::bce_logits(vis_logit, labeled).mean();
  return {loc, vis};
}

at::Tensor MultiTaskCriterionImpl::_pline_loss(const models::RawOutputs& preds,
                                               const data::Batch& batch, const at::Tensor& points,
                                               const at::Tensor& strides, const at::Tensor& fg_b,
                                               const at::Tensor& fg_a, const at::Tensor& fg_g) {
  const at::Tensor raw = preds.at("pline_raw").to(at::kFloat);
  const std::int64_t n_pts = n_pline;
  const at::Tensor sel = select_fg(batch, "pline_valid", "has_polyline", fg_b, fg_g, raw.device());
  // With no point per polyline the per-anchor means would be NaNs.
  if (n_pts == 0 || !sel.any().item<bool>()) return _zero(raw);

  const at::Tensor& gt_plines = detail::need(batch, "gt_plines");
  NEMRAK_CHECK(gt_plines.dim() == 4 && gt_plines.size(2) == n_pts && gt_plines.size(3) == 2,
               ValueError,
               "gt_plines of shape {} does not hold the criterion's n_pline {} points per row",
               utils::shape_of(gt_plines), n_pts);

  const at::Tensor b = fg_b.index({sel}), a = fg_a.index({sel}), g = fg_g.index({sel});
  const std::int64_t n = b.size(0);
  // Decoded for all anchors first, then the selected positives are picked.
  const at::Tensor q = infer::decode_points(raw, points, strides, n_pts).index({b, a});
  const at::Tensor gt = gt_plines.index({b, g}).to(at::kFloat);
  const at::Tensor s = strides.index({a}).reshape({n, 1, 1});
  const auto err = [&](const at::Tensor& target) {
    // Dividing by the anchor's stride makes the error independent of the level's scale; smooth L1
    // with beta 1 is taken against zero.
    const at::Tensor d = (q - target) / s;
    return at::smooth_l1_loss(d, at::zeros_like(d), at::Reduction::None, 1.0).mean({1, 2});
  };
  // The cheaper of the two point orders per instance, so a polyline traced in either direction
  // costs the same.
  return at::minimum(err(gt), err(gt.flip({1}))).mean();
}

at::Tensor MultiTaskCriterionImpl::_tag_loss(const models::RawOutputs& preds,
                                             const data::Batch& batch) {
  const at::Tensor logits = preds.at("tag_logits").to(at::kFloat);
  const at::Tensor avail = detail::need(batch, "has_tags").to(at::kBool);
  const at::Tensor& gt_tags = detail::need(batch, "gt_tags");
  NEMRAK_CHECK(logits.dim() == 2 && gt_tags.sizes() == logits.sizes(), ValueError,
               "gt_tags of shape {} does not match tag_logits of shape {}",
               utils::shape_of(gt_tags), utils::shape_of(logits));
  // No tag in the label space: the mean would be a NaN.
  if (logits.size(1) == 0 || !avail.any().item<bool>()) return _zero(logits);
  // Averaged over every tag of the images whose source has tags.
  return detail::bce_logits(logits.index({avail}), gt_tags.index({avail}).to(at::kFloat)).mean();
}

std::pair<at::Tensor, at::Tensor> MultiTaskCriterionImpl::_mask_loss(
    const models::RawOutputs& preds, const data::Batch& batch, const at::Tensor& fg_b,
    const at::Tensor& fg_a, const at::Tensor& fg_g) {
  const at::Tensor coef = preds.at("coef").to(at::kFloat);
  const at::Tensor protos = preds.at("protos").to(at::kFloat);
  const std::int64_t hm = protos.size(-2), wm = protos.size(-1);
  // Refinement needs both a registered head and the "f2" feature map.
  const bool do_refine = !refine_head.is_empty() && preds.contains("f2");

  const at::Tensor keep = select_fg(batch, "mask_valid", "has_polygon", fg_b, fg_g, coef.device());
  if (!keep.any().item<bool>()) {
    // Zeros tied to coef, protos and, when refining, f2, so every one of them stays in the graph.
    return {_zero(coef) + _zero(protos), do_refine ? _zero(preds.at("f2")) : at::Tensor()};
  }
  at::Tensor b = fg_b.index({keep}), a = fg_a.index({keep}), g = fg_g.index({keep});
  const std::int64_t cap = MASK_CAP;
  // Above MASK_CAP positives, a random subset of MASK_CAP is kept, drawn without repeats through
  // randperm.
  if (b.size(0) > cap) {
    const at::Tensor pick =
        at::randperm(b.size(0), at::TensorOptions().dtype(at::kLong).device(b.device()))
            .slice(0, 0, cap);
    b = b.index({pick});
    a = a.index({pick});
    g = g.index({pick});
  }

  const at::Tensor& gt_masks = detail::need(batch, "gt_masks");
  const at::Tensor& gt_boxes = detail::need(batch, "gt_boxes");
  const std::int64_t s = MASK_STRIDE;
  const std::int64_t n_protos = protos.size(1);
  at::Tensor total = at::zeros({}, coef.options());
  std::int64_t count = 0;
  std::vector<at::Tensor> coarse_list, target_list, box_list, index_list;

  // Image ids are copied to the host and de-duplicated in ascending order. The per-image lists
  // below follow that order, which keeps coarse, target, box and index rows aligned.
  const at::Tensor b_host = b.cpu().contiguous();
  const std::set<std::int64_t> images(b_host.data_ptr<std::int64_t>(),
                                      b_host.data_ptr<std::int64_t>() + b_host.numel());
  for (const std::int64_t bi : images) {
    const at::Tensor rows = (b == bi).nonzero().select(1, 0);
    const std::int64_t k = rows.size(0);
    const at::Tensor rows_g = g.index({rows});
    // Mask logits (k, hm, wm): each positive's coefficients multiplied by the image's flattened
    // prototypes.
    const at::Tensor pm = coef[bi]
                              .index({a.index({rows})})
                              .mm(protos[bi].reshape({n_protos, hm * wm}))
                              .reshape({k, hm, wm});
    const at::Tensor gt = gt_masks[bi].index({rows_g}).to(at::kFloat);
    const at::Tensor px_boxes = gt_boxes[bi].index({rows_g}).to(at::kFloat);
    // Boxes converted to mask-grid cells and moved to the host for per-instance crops.
    const at::Tensor grid_boxes = (px_boxes / static_cast<double>(s)).cpu();
    const auto gb = grid_boxes.accessor<float, 2>();
    for (std::int64_t j = 0; j < k; ++j) {
      // Both ends rounded down: a partial last cell is left out, and every crop
      // is at least one cell inside the grid.
      const std::int64_t x1 = utils::trunc_to_int64(detail::clamp_to(gb[j][0], 0.0, wm - 1.0));
      const std::int64_t y1 = utils::trunc_to_int64(detail::clamp_to(gb[j][1], 0.0, hm - 1.0));
      const std::int64_t x2 = utils::trunc_to_int64(detail::clamp_to(gb[j][2], x1 + 1.0, wm));
      const std::int64_t y2 = utils::trunc_to_int64(detail::clamp_to(gb[j][3], y1 + 1.0, hm));
      const auto crop = [&](const at::Tensor& m) {
        return m[j].index({Slice(y1, y2), Slice(x1, x2)});
      };
      // Each instance's BCE sum is divided by its crop area; the total is then averaged over
      // instances.
      const auto area = std::max<std::int64_t>((x2 - x1) * (y2 - y1), 1);
      total = total + detail::bce_logits(crop(pm), crop(gt)).sum() / static_cast<double>(area);
      ++count;
    }
    if (do_refine) {
      coarse_list.push_back(pm);
      target_list.push_back(gt);
      box_list.push_back(px_boxes);
      index_list.push_back(
          at::full({k}, bi, at::TensorOptions().dtype(at::kLong).device(coef.device())));
    }
  }
  // count is at least 1 here, since keep had a positive; the max only guards the division.
  total = total / static_cast<double>(std::max<std::int64_t>(count, 1));
  if (!do_refine) return {total, at::Tensor()};

  const at::Tensor& f2 = preds.at("f2");
  const auto stride = static_cast<double>(s);
  const at::Tensor coarse = at::cat(coarse_list);
  const at::Tensor bidx = at::cat(index_list);
  at::Tensor boxes = at::cat(box_list);
  // Jitter is applied only while training with a positive refine_jitter; the centre shift is half
  // the scale.
  if (is_training() && refine_jitter > 0.0) {
    boxes = detail::jitter_rois(boxes, refine_jitter, refine_jitter / 2);
  }
  boxes = models::heads::RefineHeadImpl::sanitize(boxes, {f2.size(2), f2.size(3)}, stride);
  const at::Tensor refined = refine_head->forward(f2.to(at::kFloat), coarse, boxes, bidx, stride);
  const std::int64_t roi = refine_head->options.roi;
  const std::int64_t n = boxes.size(0);
  // Each instance gets its own roi index into the stacked target masks. Boxes are divided by the
  // stride into grid units, which is why spatial_scale is 1.
  const at::Tensor inst_rois =
      at::cat({at::arange(n, boxes.options()).unsqueeze(1), boxes / stride}, 1);
  utils::RoiAlignOptions crop_opts;
  crop_opts.spatial_scale = 1.0;
  crop_opts.aligned = true;
  // Clamping keeps the interpolated masks valid BCE targets in [0, 1].
  const at::Tensor gt_roi =
      utils::roi_align(at::cat(target_list).unsqueeze(1), inst_rois, {roi, roi}, crop_opts)
          .select(1, 0)
          .clamp(0.0, 1.0);
  // Refine loss: mean BCE plus Dice on the refined roi logits.
  const at::Tensor refine = detail::bce_logits(refined, gt_roi).mean() + dice_loss(refined, gt_roi);
  return {total, refine};
}

}  // namespace nemrak::losses
