#pragma once
// Matching of detections to ground truth for validation and calibration.
#include <ATen/core/Tensor.h>

namespace nemrak::engine::detail {

// Greedy one-to-one matching of boxes (k, 4) with scores (k,) to ground-truth
// boxes (g, 4) with ignore flags (g,) (undefined: none ignored). Detections
// are visited by falling score (stable); each takes the free, non-ignored row
// of largest IoU (first row on ties) when that IoU is at least iou_thres.
// Returns int64 (k,): the matched row per detection in input order, or -1.
at::Tensor greedy_match(const at::Tensor& pred_boxes, const at::Tensor& pred_scores,
                        const at::Tensor& gt_boxes, const at::Tensor& gt_ignore, double iou_thres);

}  // namespace nemrak::engine::detail
