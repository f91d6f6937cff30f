/*
 * Pairs predicted boxes one-to-one with ground-truth boxes. Predictions are visited in the order
 * utils::falls_before gives their scores, and each takes the free ground-truth box of highest IoU
 * at or above the threshold; ignored boxes start as taken. The result holds a ground-truth index
 * per prediction, or -1.
 */
#include "nemrak/engine/validator.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "nemrak/metrics/det_map.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/tensor_check.hpp"

namespace nemrak::engine::detail {

at::Tensor greedy_match(const at::Tensor& pred_boxes, const at::Tensor& pred_scores,
                        const at::Tensor& gt_boxes, const at::Tensor& gt_ignore, double iou_thres) {
  const at::Tensor iou = metrics::box_iou_matrix(pred_boxes, gt_boxes);
  const std::int64_t k = iou.size(0), g = iou.size(1);
  utils::check_numel(pred_scores, k, "pred_scores");
  std::vector<bool> taken(static_cast<std::size_t>(g), false);
  if (gt_ignore.defined()) {
    utils::check_numel(gt_ignore, g, "gt_ignore");
    // An ignored row is never matched: it is simply never free.
    const at::Tensor ig = gt_ignore.to(at::kCPU, at::kBool).contiguous();
    for (std::int64_t j = 0; j < g; ++j) taken[j] = ig.data_ptr<bool>()[j];
  }
  const at::Tensor sc = pred_scores.to(at::kCPU, at::kDouble).contiguous();
  const double* s = sc.data_ptr<double>();
  std::vector<std::int64_t> order(static_cast<std::size_t>(k));
  std::iota(order.begin(), order.end(), 0);
  // The stable sort keeps index order among equal scores.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return utils::falls_before(s[a], s[b]); });

  at::Tensor match = at::full({k}, -1, at::kLong);
  std::int64_t* out = match.data_ptr<std::int64_t>();
  // The IoU matrix is read as a row-major k by g array of doubles.
  const double* m = iou.data_ptr<double>();
  for (const std::int64_t i : order) {
    std::int64_t best = -1;
    // Starting at the threshold admits an IoU equal to it for the first candidate, while later
    // ones must be strictly higher, so ties keep the lowest index: IoUs 0.5, 0.5 and 0.7 at
    // threshold 0.5 choose column 2.
    double best_iou = iou_thres;
    for (std::int64_t j = 0; j < g; ++j) {
      const double v = m[i * g + j];
      if (!taken[j] && v >= best_iou && (best < 0 || v > best_iou)) {
        best = j;
        best_iou = v;
      }
    }
    if (best >= 0) {
      taken[best] = true;
      out[i] = best;
    }
  }
  return match;
}

}  // namespace nemrak::engine::detail
