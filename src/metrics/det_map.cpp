/*
 * Scores detections against ground truth by box overlap and reduces the matches to per-class
 * average precision. Each add builds the IoU matrix of one image and passes it to _append, which
 * matches each class's detections greedily in falling score order, once per IoU threshold. For
 * each detection it records one bit per threshold in a true-positive mask or in a mask for matches
 * taken by ignored ground truth, and it counts non-ignored ground truth per class in n_gt_.
 * compute ranks every stored detection of a class across all images and averages 101-point AP over
 * thresholds, then over classes that have ground truth.
 */
#include "nemrak/metrics/det_map.hpp"

#include <algorithm>
#include <cmath>

#include <ATen/ATen.h>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/tensor_check.hpp"

namespace nemrak::metrics {

namespace {

// Recall levels 0.00, 0.01, …, 1.00 sampled by average_precision.
constexpr int RECALL_POINTS = 101;

// Moves to CPU in the given dtype and makes the data contiguous, so data_ptr can be read as one
// flat row-major array.
at::Tensor as_cpu(const at::Tensor& t, at::ScalarType dtype) {
  return t.to(at::kCPU, dtype).contiguous();
}

// Flattens any shape to doubles in row-major order; callers check the shape separately.
std::vector<double> to_doubles(const at::Tensor& t) {
  const at::Tensor c = as_cpu(t, at::kDouble);
  return {c.data_ptr<double>(), c.data_ptr<double>() + c.numel()};
}

std::vector<std::int64_t> to_ints(const at::Tensor& t) {
  const at::Tensor c = as_cpu(t, at::kLong);
  return {c.data_ptr<std::int64_t>(), c.data_ptr<std::int64_t>() + c.numel()};
}

void check_boxes(const at::Tensor& t, const char* what) {
  NEMRAK_CHECK(utils::shape_matches(t, {-1, 4}), ValueError, "{} must be (n, 4): got {}", what,
               utils::shape_of(t));
}

// Throws IndexError on the first id outside [0, nc); with nc = 0 every id fails.
void check_classes(const std::vector<std::int64_t>& cls, std::int64_t nc) {
  for (const std::int64_t c : cls) {
    NEMRAK_CHECK(c >= 0 && c < nc, IndexError, "class id {} is out of range for {} classes", c, nc);
  }
}

// Indices ordered by falling score, equal scores in input order, NaN last.
std::vector<std::size_t> by_falling_score(const std::vector<std::size_t>& idx,
                                          const std::vector<double>& score) {
  // Sorts a copy of the indices, not the scores, so each result still addresses the caller's score
  // vector.
  std::vector<std::size_t> out = idx;
  std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) {
    return utils::falls_before(score[a], score[b]);
  });
  return out;
}

// 101-point interpolated precision of one ranked list of outcomes (true for a
// true positive, false for a false positive) against n_gt positives.
double average_precision(const std::vector<bool>& ranked_tp, std::int64_t n_gt) {
  const std::size_t n = ranked_tp.size();
  std::vector<double> recall(n), precision(n);
  double tp = 0.0, fp = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    (ranked_tp[i] ? tp : fp) += 1.0;
    // compute skips classes whose n_gt is zero, so this division always has a positive
    // denominator.
    recall[i] = tp / static_cast<double>(n_gt);
    // The spacing keeps 0/0 away without moving any real ratio noticeably.
    precision[i] = tp / (tp + fp + 2.220446049250313e-16);
  }
  // Running maximum from the right: each precision becomes the best precision at that rank or any
  // later one, e.g. [1, 0.5, 0.67] becomes [1, 0.67, 0.67].
  for (std::size_t i = n; i-- > 1;) precision[i - 1] = std::max(precision[i - 1], precision[i]);
  double sum = 0.0;
  for (int r = 0; r < RECALL_POINTS; ++r) {
    const double at = r * 0.01;
    // Recall never decreases, so lower_bound finds the first rank that reaches this level; levels
    // beyond the final recall add nothing, and an empty list gives 0.
    const auto it = std::lower_bound(recall.begin(), recall.end(), at);
    if (it != recall.end()) sum += precision[static_cast<std::size_t>(it - recall.begin())];
  }
  return sum / RECALL_POINTS;
}

}  // namespace

// Computes the (k, h) IoU of every box in a against every box in b, in double on CPU; inverted
// boxes get zero area, and a pair with no positive union scores 0 rather than NaN.
at::Tensor box_iou_matrix(const at::Tensor& a, const at::Tensor& b) {
  check_boxes(a, "boxes a");
  check_boxes(b, "boxes b");
  const std::vector<double> pa = to_doubles(a), pb = to_doubles(b);
  const std::int64_t k = a.size(0), h = b.size(0);
  at::Tensor out = at::zeros({k, h}, at::kDouble);
  double* o = out.data_ptr<double>();
  const auto area = [](const double* x) {
    return std::max(0.0, x[2] - x[0]) * std::max(0.0, x[3] - x[1]);
  };
  for (std::int64_t i = 0; i < k; ++i) {
    const double* x = &pa[i * 4];
    const double ax = area(x);
    for (std::int64_t j = 0; j < h; ++j) {
      const double* y = &pb[j * 4];
      const double iw = std::max(0.0, std::min(x[2], y[2]) - std::max(x[0], y[0]));
      const double ih = std::max(0.0, std::min(x[3], y[3]) - std::max(x[1], y[1]));
      const double inter = iw * ih;
      const double uni = ax + area(y) - inter;
      // Example: (0,0,2,2) against (1,1,3,3) overlaps by 1 with union 4 + 4 − 1 = 7, so the IoU is
      // 1/7.
      o[i * h + j] = uni > 0.0 ? inter / uni : 0.0;
    }
  }
  return out;
}

std::vector<std::pair<std::string, double>> DetMapResult::items() const {
  return {{"mAP50", map50}, {"mAP50-95", map50_95}};
}

DetMAP::DetMAP(std::int64_t nc)
    : nc_(nc), n_gt_(static_cast<std::size_t>(std::max<std::int64_t>(nc, 0)), 0) {
  NEMRAK_CHECK(nc >= 0, ValueError, "number of classes must not be negative: got {}", nc);
}

void DetMAP::add(const at::Tensor& pred_boxes, const at::Tensor& pred_scores,
                 const at::Tensor& pred_cls, const at::Tensor& gt_boxes, const at::Tensor& gt_cls,
                 const at::Tensor& gt_ignore) {
  _append(box_iou_matrix(pred_boxes, gt_boxes), pred_scores, pred_cls, gt_cls, gt_ignore);
}

void DetMAP::_append(const at::Tensor& iou, const at::Tensor& pred_scores,
                     const at::Tensor& pred_cls, const at::Tensor& gt_cls,
                     const at::Tensor& gt_ignore) {
  NEMRAK_CHECK(iou.dim() == 2, ValueError, "IoU matrix must be (n, m): got {}",
               utils::shape_of(iou));
  // Rows are predictions and columns are ground truth, so row i of the flat ious starts at i·m.
  const std::int64_t n = iou.size(0), m = iou.size(1);
  utils::check_numel(pred_scores, n, "pred_scores");
  utils::check_numel(pred_cls, n, "pred_cls");
  utils::check_numel(gt_cls, m, "gt_cls");
  if (gt_ignore.defined()) utils::check_numel(gt_ignore, m, "gt_ignore");

  const std::vector<double> score = to_doubles(pred_scores);
  const std::vector<std::int64_t> pc = to_ints(pred_cls), gc = to_ints(gt_cls);
  check_classes(pc, nc_);
  check_classes(gc, nc_);
  // With no gt_ignore tensor, no ground truth is ignored.
  std::vector<bool> ign(static_cast<std::size_t>(m), false);
  if (gt_ignore.defined()) {
    const at::Tensor g = as_cpu(gt_ignore, at::kBool);
    for (std::int64_t j = 0; j < m; ++j) ign[j] = g.data_ptr<bool>()[j];
  }
  const std::vector<double> ious = to_doubles(iou);

  for (std::int64_t j = 0; j < m; ++j) {
    // Ignored ground truth is not counted as a positive for recall.
    if (!ign[j]) ++n_gt_[gc[j]];
  }

  // All outcomes of the image are computed before any is stored, so a failure
  // above leaves the accumulator untouched.
  std::vector<Outcome> image;
  for (std::int64_t c = 0; c < nc_; ++c) {
    std::vector<std::size_t> dets, gts;
    for (std::int64_t i = 0; i < n; ++i) {
      if (pc[i] == c) dets.push_back(static_cast<std::size_t>(i));
    }
    if (dets.empty()) continue;
    // Non-ignored ground truth is preferred: a detection falls back to an
    // ignored row only when no regular row qualifies.
    for (const bool want_ignored : {false, true}) {
      for (std::int64_t j = 0; j < m; ++j) {
        // gts lists the class's regular rows first and its ignored rows after them, each group in
        // input order.
        if (gc[j] == c && ign[j] == want_ignored) gts.push_back(static_cast<std::size_t>(j));
      }
    }
    dets = by_falling_score(dets, score);
    std::vector<Outcome> out(dets.size());
    // Both bit masks start empty.
    for (std::size_t d = 0; d < dets.size(); ++d) out[d] = {score[dets[d]], c, 0, 0};
    for (std::size_t t = 0; t < IOU_THRESHOLDS.size(); ++t) {
      // Each threshold is matched on its own, so taken is reset for every threshold.
      std::vector<bool> taken(static_cast<std::size_t>(m), false);
      for (std::size_t d = 0; d < dets.size(); ++d) {
        const double* row = ious.data() + dets[d] * static_cast<std::size_t>(m);
        // Capping at 1 − 1e-10 lets a threshold of 1.0 accept IoUs that miss 1 only by rounding.
        double best_iou = std::min(IOU_THRESHOLDS[t], 1.0 - 1e-10);
        std::int64_t best = -1;
        for (const std::size_t g : gts) {
          if (taken[g] && !ign[g]) continue;  // ignored rows absorb any number of detections
          // Because regular rows come first, once a regular match is held the first ignored row
          // ends the search.
          if (best >= 0 && !ign[best] && ign[g]) break;
          // Written as a negation so NaN IoUs never match; an equal IoU later in gts replaces the
          // earlier candidate.
          if (!(row[g] >= best_iou)) continue;
          best_iou = row[g];
          best = static_cast<std::int64_t>(g);
        }
        if (best < 0) continue;
        taken[best] = true;
        (ign[best] ? out[d].ignored : out[d].tp) |= static_cast<std::uint16_t>(1u << t);
      }
    }
    image.insert(image.end(), out.begin(), out.end());
  }
  dets_.insert(dets_.end(), image.begin(), image.end());
}

// Reads only accumulated state and can be called again after more adds.
DetMapResult DetMAP::compute() const {
  DetMapResult r;
  r.ap50.assign(static_cast<std::size_t>(nc_), 0.0);
  r.ap50_95.assign(static_cast<std::size_t>(nc_), 0.0);
  std::vector<double> score(dets_.size());
  for (std::size_t i = 0; i < dets_.size(); ++i) score[i] = dets_[i].score;
  int valid = 0;
  for (std::int64_t c = 0; c < nc_; ++c) {
    // Classes without non-ignored ground truth keep AP 0 and are left out of both means.
    if (n_gt_[c] <= 0) continue;
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < dets_.size(); ++i) {
      if (dets_[i].cls == c) idx.push_back(i);
    }
    // Ranks the class's detections across all images, not within one image.
    idx = by_falling_score(idx, score);
    double sum = 0.0;
    for (std::size_t t = 0; t < IOU_THRESHOLDS.size(); ++t) {
      const std::uint16_t bit = static_cast<std::uint16_t>(1u << t);
      std::vector<bool> ranked;
      for (const std::size_t i : idx) {
        // Detections matched to ignored ground truth at this threshold are dropped from the
        // ranking, not counted as false positives.
        if (!(dets_[i].ignored & bit)) ranked.push_back((dets_[i].tp & bit) != 0);
      }
      const double ap = average_precision(ranked, n_gt_[c]);
      // ap50 is the AP at the first threshold; ap50_95 averages all thresholds.
      if (t == 0) r.ap50[c] = ap;
      sum += ap;
    }
    r.ap50_95[c] = sum / static_cast<double>(IOU_THRESHOLDS.size());
    r.map50 += r.ap50[c];
    r.map50_95 += r.ap50_95[c];
    ++valid;
  }
  // With no valid class, the means are left as initialized.
  if (valid > 0) {
    r.map50 /= valid;
    r.map50_95 /= valid;
  }
  return r;
}

}  // namespace nemrak::metrics
