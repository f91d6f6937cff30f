#pragma once
// Task-aligned assignment of ground-truth boxes to anchor points: each ground
// truth takes the anchors whose current predictions already align with it
// (score^alpha x IoU^beta), with an optional rescue pass that gives every
// ground truth left without a positive one anchor of its own.
#include <cstdint>

#include <ATen/core/Tensor.h>

namespace nemrak::losses {

namespace assigner {
// Numerical floor of the assigner: the shrink of a box in the inside test, the
// top-k gate, the soft-target normaliser and the IoU denominator. Kept apart
// from the criterion's constant of the same name and value.
inline constexpr double EPS = 1e-9;
}  // namespace assigner

// The five results of `assign`, in order. Tensors are (B, A[, ...]).
struct AssignResult {
  at::Tensor fg_mask;        // bool: the anchor is a positive
  at::Tensor matched_gt;     // int64: row index of the assigned ground truth, -1 for background
  at::Tensor target_boxes;   // type of gt_boxes, (B, A, 4): the assigned box, 0 elsewhere
  at::Tensor target_scores;  // float32, (B, A, nc): soft class target in the assigned class column
  at::Tensor ignore_mask;    // bool: the anchor lies inside a valid ignore box (any assignment)
};

struct AssignOptions {
  std::int64_t topk = 10;  // anchors taken per ground truth
  double alpha = 0.5;      // exponent of the class score
  double beta = 6.0;       // exponent of the IoU
  at::Tensor strides{};  // (A,) or (A, 1) per-anchor stride, or undefined; read by the rescue pass
  double target_floor = 0.0;  // lower bound of every positive's soft target when above 0
  bool rescue = false;        // give every matchable ground truth without a positive one anchor
};

// IoU of every box of boxes1 (B, A, 4) with every box of the same image in
// boxes2 (B, M, 4), as float32 (B, A, M) on boxes1's device, built `chunk`
// boxes of boxes1 at a time. Inverted or empty boxes give 0.
at::Tensor pairwise_iou(const at::Tensor& boxes1, const at::Tensor& boxes2,
                        std::int64_t chunk = 2048);

// pred_scores (B, A, nc) class probabilities, pred_boxes (B, A, 4), points (A, 2),
// gt_boxes (B, M, 4), gt_cls (B, M) int64 (-1 on padding), gt_valid and gt_ignore
// (B, M) bool; pixels of the network input, boxes x1, y1, x2, y2. Runs without
// gradient recording and modifies no input. Raises ValueError on inconsistent
// shapes, a negative topk, strides of another length than A (when the rescue
// pass reads them) and a valid row whose class id lies outside [0, nc).
AssignResult assign(const at::Tensor& pred_scores, const at::Tensor& pred_boxes,
                    const at::Tensor& points, const at::Tensor& gt_boxes, const at::Tensor& gt_cls,
                    const at::Tensor& gt_valid, const at::Tensor& gt_ignore,
                    const AssignOptions& options = {});

}  // namespace nemrak::losses
