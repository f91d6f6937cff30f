#pragma once
// Polyline accuracy over matched pairs: Chamfer distance normalised by the
// ground-truth box diagonal, its PCK, and the direction-free endpoint error.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

namespace nemrak::metrics {

struct PolylineScores {
  double pck_0_05 = 0.0;      // "pck_0.05"
  double chamfer_mean = 0.0;  // "chamfer_mean": normalised
  double endpoint_err = 0.0;  // "endpoint_err": in the caller's units

  std::vector<std::pair<std::string, double>> items() const;  // the keys in order
};

class PolylineMetric {
 public:
  static constexpr double EPS = 1e-9;         // added to every box diagonal
  static constexpr double PCK_THRESH = 0.05;  // on the normalised Chamfer distance

  // One image's matched pairs: pred (p, N, 2), gt (p, M, 2), gt_boxes 4 * p
  // numbers. N and M (at least 1) must stay the same in every call. Nothing
  // is stored when there is no box.
  void add(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& gt_boxes);

  PolylineScores compute() const;

 private:
  std::int64_t n_pred_ = -1, n_gt_ = -1;   // point counts, fixed by the first record
  std::vector<double> pred_, gt_, boxes_;  // flat, instances in call order
};

}  // namespace nemrak::metrics
