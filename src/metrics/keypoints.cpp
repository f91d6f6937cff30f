/*
 * Collects per-keypoint prediction errors across calls and reduces them to PCK and mean object
 * keypoint similarity. The constructor flattens a per-class sigma table. Each add checks one batch
 * of p instances, records for each an Instance holding its box width and height, class, pixel
 * floor and the offset of its first keypoint, and appends K distances and K labelled flags in
 * step. compute reads each instance's K consecutive entries and scores only labelled keypoints.
 */
#include "nemrak/metrics/keypoints.hpp"

#include <algorithm>
#include <cmath>

#include <ATen/ATen.h>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/tensor_check.hpp"

namespace nemrak::metrics {

namespace {

at::Tensor f64(const at::Tensor& t) { return t.to(at::kCPU, at::kDouble).contiguous(); }

}  // namespace

std::vector<std::pair<std::string, double>> KeypointScores::items() const {
  return {{"pck_0.1", pck_0_1}, {"mean_oks", mean_oks}};
}

KeypointMetric::KeypointMetric(const at::Tensor& sigmas_per_class, double pck_floor_px)
    : pck_floor_px(pck_floor_px) {
  NEMRAK_CHECK(sigmas_per_class.dim() == 2, ValueError, "sigmas_per_class must be (nc, K): got {}",
               utils::shape_of(sigmas_per_class));
  // Stored row-major, so the sigmas of class c start at c·k_.
  const at::Tensor s = f64(sigmas_per_class);
  sigmas_.assign(s.data_ptr<double>(), s.data_ptr<double>() + s.numel());
  nc_ = s.size(0);
  k_ = s.size(1);
}

void KeypointMetric::add(const at::Tensor& pred_kpts, const at::Tensor& gt_kpts,
                         const at::Tensor& gt_boxes, const at::Tensor& gt_cls,
                         std::optional<double> floor_px) {
  NEMRAK_CHECK(gt_boxes.numel() % 4 == 0, ValueError,
               "gt_boxes must hold 4 numbers per box: got shape {}", utils::shape_of(gt_boxes));
  const std::int64_t p = gt_boxes.numel() / 4;
  // An empty batch returns before the shape checks, so keypoint tensors of any shape are accepted
  // when there are no boxes.
  if (p == 0) return;
  // Columns beyond x, y in predictions or beyond x, y, visibility in ground truth are allowed;
  // pcols and gcols serve as strides.
  if (pred_kpts.dim() != 3 || pred_kpts.size(0) != p || pred_kpts.size(1) != k_ ||
      pred_kpts.size(2) < 2 || gt_kpts.dim() != 3 || gt_kpts.size(0) != p ||
      gt_kpts.size(1) != k_ || gt_kpts.size(2) < 3) {
    utils::raise<ValueError>(
        "keypoints must be ({}, {}, 3) for this call's boxes and sigmas: got pred {}, gt {}", p, k_,
        utils::shape_of(pred_kpts), utils::shape_of(gt_kpts));
  }
  NEMRAK_CHECK(gt_cls.numel() == p, ValueError, "gt_cls has {} entries for {} boxes",
               gt_cls.numel(), p);
  const at::Tensor cls = gt_cls.to(at::kCPU, at::kLong).contiguous();
  const std::int64_t* c = cls.data_ptr<std::int64_t>();
  for (std::int64_t i = 0; i < p; ++i) {
    NEMRAK_CHECK(c[i] >= 0 && c[i] < nc_, IndexError,
                 "class id {} has no row in the {}-row sigma table", c[i], nc_);
  }
  // A per-call floor overrides the constructor default and is stored with each instance.
  const double floor = floor_px.value_or(pck_floor_px);
  const at::Tensor pk = f64(pred_kpts), gk = f64(gt_kpts), bx = f64(gt_boxes);
  const std::int64_t pcols = pk.size(2), gcols = gk.size(2);
  const double* pp = pk.data_ptr<double>();
  const double* gp = gk.data_ptr<double>();
  const double* b = bx.data_ptr<double>();
  for (std::int64_t i = 0; i < p; ++i) {
    // first is the index in dist_ of this instance's first keypoint; width and height come from x2
    // − x1 and y2 − y1.
    inst_.push_back({static_cast<std::int64_t>(dist_.size()), b[4 * i + 2] - b[4 * i],
                     b[4 * i + 3] - b[4 * i + 1], c[i], floor});
    for (std::int64_t k = 0; k < k_; ++k) {
      const double* q = pp + (i * k_ + k) * pcols;
      const double* g = gp + (i * k_ + k) * gcols;
      const double dx = q[0] - g[0], dy = q[1] - g[1];
      dist_.push_back(std::sqrt(dx * dx + dy * dy));
      // A keypoint counts only when its ground-truth third column is positive.
      labelled_.push_back(g[2] > 0.0);
    }
  }
}

KeypointScores KeypointMetric::compute() const {
  std::int64_t pooled = 0, correct = 0, scored = 0;
  double oks_sum = 0.0;
  for (const Instance& in : inst_) {
    const double side = utils::np_maximum(in.w, in.h);
    // Small boxes use the floor: floor 4 with a 5×3 box gives side 5 < 8, threshold max(0.5, 4) =
    // 4 and area max(15, 16) = 16.
    const bool point_scale = side < 2.0 * in.floor;
    const double thr = point_scale ? utils::np_maximum(0.1 * side, in.floor) : 0.1 * side;
    const double area = utils::np_maximum(in.w * in.h, point_scale ? in.floor * in.floor : EPS);
    const double* sigma = sigmas_.data() + in.cls * k_;
    double terms = 0.0;
    std::int64_t n = 0;
    for (std::int64_t k = 0; k < k_; ++k) {
      const std::size_t at = static_cast<std::size_t>(in.first + k);
      if (!labelled_[at]) continue;
      const double d = dist_[at];
      ++n;
      if (d < thr) ++correct;
      const double var = (2.0 * sigma[k]) * (2.0 * sigma[k]);
      // OKS term exp(−d² / (2·area·(2σ)²)), with EPS keeping the denominator above zero.
      terms += std::exp(-(d * d / (2.0 * area * var + EPS)));
    }
    // PCK pools all labelled keypoints; OKS averages within each instance, then over instances
    // with at least one labelled keypoint.
    pooled += n;
    if (n > 0) {
      oks_sum += terms / static_cast<double>(n);
      ++scored;
    }
  }
  KeypointScores r;
  // If nothing was labelled, both scores keep their defaults.
  if (pooled > 0) r.pck_0_1 = static_cast<double>(correct) / static_cast<double>(pooled);
  if (scored > 0) r.mean_oks = oks_sum / static_cast<double>(scored);
  return r;
}

}  // namespace nemrak::metrics
