/*
 * Collects predicted and ground-truth polylines with their boxes and scores them by symmetric
 * chamfer distance and endpoint error. add requires every call to keep the point counts of earlier
 * calls, stores those counts in n_pred_ and n_gt_, and appends the flattened points and boxes.
 * compute depends on those fixed counts to slice the flat buffers into instances.
 */
#include "nemrak/metrics/polyline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <ATen/ATen.h>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/tensor_check.hpp"

namespace nemrak::metrics {

namespace {

void append(std::vector<double>& out, const at::Tensor& t) {
  const at::Tensor c = t.to(at::kCPU, at::kDouble).contiguous();
  out.insert(out.end(), c.data_ptr<double>(), c.data_ptr<double>() + c.numel());
}

double dist(const double* a, const double* b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1];
  return std::sqrt(dx * dx + dy * dy);
}

// Mean over the points of `from` of the distance to the nearest point of `to`.
double mean_nearest(const double* from, std::int64_t nf, const double* to, std::int64_t nt) {
  double sum = 0.0;
  for (std::int64_t a = 0; a < nf; ++a) {
    double best = std::numeric_limits<double>::infinity();
    for (std::int64_t b = 0; b < nt; ++b)
      best = utils::np_minimum(best, dist(from + 2 * a, to + 2 * b));
    sum += best;
  }
  return sum / static_cast<double>(nf);
}

}  // namespace

std::vector<std::pair<std::string, double>> PolylineScores::items() const {
  return {{"pck_0.05", pck_0_05}, {"chamfer_mean", chamfer_mean}, {"endpoint_err", endpoint_err}};
}

void PolylineMetric::add(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& gt_boxes) {
  NEMRAK_CHECK(gt_boxes.numel() % 4 == 0, ValueError,
               "gt_boxes must hold 4 numbers per box: got shape {}", utils::shape_of(gt_boxes));
  const std::int64_t p = gt_boxes.numel() / 4;
  // An empty batch returns before the shape checks, leaving the stored point counts unchanged.
  if (p == 0) return;
  // A negative expected count skips the point-count comparison.
  const auto fits = [p](const at::Tensor& t, std::int64_t points) {
    return t.dim() == 3 && t.size(0) == p && t.size(2) == 2 && t.size(1) >= 1 &&
           (points < 0 || t.size(1) == points);
  };
  NEMRAK_CHECK(
      fits(pred, n_pred_) && fits(gt, n_gt_), ValueError,
      "polylines must be ({}, N, 2) with the point counts of earlier calls: got pred {}, gt {}", p,
      utils::shape_of(pred), utils::shape_of(gt));
  // Set only after the check passes, so a call that throws stores nothing.
  n_pred_ = pred.size(1);
  n_gt_ = gt.size(1);
  append(pred_, pred);
  append(gt_, gt);
  append(boxes_, gt_boxes);
}

PolylineScores PolylineMetric::compute() const {
  PolylineScores r;
  const std::size_t count = boxes_.size() / 4;
  if (count == 0) return r;
  double hits = 0.0, chamfer_sum = 0.0, endpoint_sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double* p = &pred_[i * 2 * n_pred_];
    const double* g = &gt_[i * 2 * n_gt_];
    const double* b = &boxes_[4 * i];
    const double chamfer =
        (mean_nearest(p, n_pred_, g, n_gt_) + mean_nearest(g, n_gt_, p, n_pred_)) / 2.0;
    // Chamfer is divided by the box diagonal, e.g. chamfer 2 in a 30×40 box gives 2/50 = 0.04.
    const double norm = chamfer / (std::hypot(b[2] - b[0], b[3] - b[1]) + EPS);
    const double* p_last = p + 2 * (n_pred_ - 1);
    const double* g_last = g + 2 * (n_gt_ - 1);
    // fwd pairs first with first and last with last, rev pairs them crosswise; taking the smaller
    // makes the error independent of point order, e.g. a reversed but exact line scores 0.
    const double fwd = (dist(p, g) + dist(p_last, g_last)) / 2.0;
    const double rev = (dist(p, g_last) + dist(p_last, g)) / 2.0;
    // The comparison adds 1 for a hit and 0 otherwise.
    hits += norm < PCK_THRESH;
    chamfer_sum += norm;
    endpoint_sum += utils::np_minimum(fwd, rev);
  }
  const double n = static_cast<double>(count);
  r.pck_0_05 = hits / n;
  r.chamfer_mean = chamfer_sum / n;
  r.endpoint_err = endpoint_sum / n;
  return r;
}

}  // namespace nemrak::metrics
