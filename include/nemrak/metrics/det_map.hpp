#pragma once
// Detection mean average precision over per-image IoU matrices (COCO-style:
// IoU thresholds 0.50:0.05:0.95, 101-point interpolated precision), and the
// box IoU matrix that feeds it.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

namespace nemrak::metrics {

// Numerical floor that mask IoU adds to every union.
inline constexpr double EPS = 1e-9;

// Exact IoU of every x1, y1, x2, y2 box of a (k, 4) with every box of b (h, 4),
// float64 (k, h); 0 where the union is 0.
at::Tensor box_iou_matrix(const at::Tensor& a, const at::Tensor& b);

struct DetMapResult {
  double map50 = 0.0;           // "mAP50": mean AP at IoU 0.5
  double map50_95 = 0.0;        // "mAP50-95": mean AP over the ten thresholds
  std::vector<double> ap50;     // per class id; 0 for a class without ground truth
  std::vector<double> ap50_95;  // per class id; 0 for a class without ground truth

  // The two headline values under their keys, in order.
  std::vector<std::pair<std::string, double>> items() const;
};

class DetMAP {
 public:
  static constexpr std::array<double, 10> IOU_THRESHOLDS{0.5,  0.55, 0.6,  0.65, 0.7,
                                                         0.75, 0.8,  0.85, 0.9,  0.95};

  explicit DetMAP(std::int64_t nc);

  // One image: boxes (n, 4) and (m, 4), scores (n,), class ids (n,) and (m,),
  // ignore flags (m,) or undefined for none. An ignore-flagged ground truth
  // counts neither as a positive nor against a detection that matches it.
  void add(const at::Tensor& pred_boxes, const at::Tensor& pred_scores, const at::Tensor& pred_cls,
           const at::Tensor& gt_boxes, const at::Tensor& gt_cls, const at::Tensor& gt_ignore = {});

  // Classes without non-ignored ground truth stay out of the means; all zeros
  // when nothing qualifies.
  DetMapResult compute() const;

  std::int64_t nc() const { return nc_; }

 protected:
  // One image from a precomputed float64 IoU matrix (n, m); n and m may be 0.
  void _append(const at::Tensor& iou, const at::Tensor& pred_scores, const at::Tensor& pred_cls,
               const at::Tensor& gt_cls, const at::Tensor& gt_ignore);

 private:
  // One detection with its outcome at every IoU threshold (bit t).
  struct Outcome {
    double score;
    std::int64_t cls;
    std::uint16_t tp;
    std::uint16_t ignored;
  };

  std::int64_t nc_;
  std::vector<Outcome> dets_;
  std::vector<std::int64_t> n_gt_;  // non-ignored ground truth per class
};

}  // namespace nemrak::metrics
