#pragma once
// Mask mean average precision: pixel IoU matrices scored by DetMAP.
#include <ATen/core/Tensor.h>

#include "nemrak/metrics/det_map.hpp"

namespace nemrak::metrics {

// Pixel IoU of every mask of pred (n, H, W) with every mask of gt (m, H, W),
// float64 (n, m), EPS added to every union; non-zero values are foreground.
// Counts are exact 64-bit integers whatever the mask size.
at::Tensor mask_iou_matrix(const at::Tensor& pred, const at::Tensor& gt);

class SegmEval : public DetMAP {
 public:
  using DetMAP::DetMAP;

  // One image: all predicted masks (n, H, W) with scores and class ids, all
  // ground-truth masks (m, H, W) with class ids and ignore flags (or undefined).
  void add(const at::Tensor& pred_masks, const at::Tensor& pred_scores, const at::Tensor& pred_cls,
           const at::Tensor& gt_masks, const at::Tensor& gt_cls, const at::Tensor& gt_ignore = {});
};

}  // namespace nemrak::metrics
