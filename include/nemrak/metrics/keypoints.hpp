#pragma once
// Keypoint accuracy over matched prediction/ground-truth pairs: PCK at 0.1 of
// the box side and mean object keypoint similarity (OKS), with a floor that
// keeps point-scale instances (pseudo-boxes of a few pixels) measurable.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

namespace nemrak::metrics {

struct KeypointScores {
  double pck_0_1 = 0.0;   // "pck_0.1": pooled over all labelled keypoints
  double mean_oks = 0.0;  // "mean_oks": per instance with a labelled keypoint

  std::vector<std::pair<std::string, double>> items() const;  // the keys in order
};

class KeypointMetric {
 public:
  static constexpr double EPS = 1e-9;

  // sigmas_per_class: OKS sigmas (nc, K), row = ground-truth class id.
  explicit KeypointMetric(const at::Tensor& sigmas_per_class, double pck_floor_px = 8.0);

  // One image's matched pairs: pred_kpts (p, K, >=2) x, y[, ...]; gt_kpts
  // (p, K, >=3) x, y, v; gt_boxes 4 * p numbers; gt_cls p class ids. floor_px
  // (same units as gt_boxes) defaults to pck_floor_px. Nothing is stored when
  // there is no box.
  void add(const at::Tensor& pred_kpts, const at::Tensor& gt_kpts, const at::Tensor& gt_boxes,
           const at::Tensor& gt_cls, std::optional<double> floor_px = std::nullopt);

  KeypointScores compute() const;

  // Floor of later add calls; records keep the floor of their own call.
  double pck_floor_px;

 private:
  struct Instance {
    std::int64_t first;  // first keypoint in the flat arrays below
    double w, h;
    std::int64_t cls;
    double floor;
  };

  std::vector<double> sigmas_;  // (nc, K) row-major
  std::int64_t nc_, k_;
  std::vector<Instance> inst_;
  std::vector<double> dist_;  // predicted-to-true distance per keypoint
  std::vector<bool> labelled_;
};

}  // namespace nemrak::metrics
