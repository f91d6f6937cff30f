#pragma once
// Per-class confidence thresholds: the maximum-F1 threshold of every class,
// from detections of a low-confidence run matched to ground truth.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nemrak::infer {

inline constexpr double SWEEP_CONF = 0.01;  // confidence of the calibration run
inline constexpr double MATCH_IOU = 0.5;    // matching and ignore-overlap IoU
inline constexpr double FLOOR = 0.01;       // lowest calibrated threshold
inline constexpr double CAP = 0.9;          // highest calibrated threshold

// One detection that takes part in the sweep.
struct SweepRecord {
  std::string class_name;
  double score;
  bool is_tp;
};

// Class name -> non-ignored ground-truth count.
using GtCounts = std::map<std::string, std::int64_t>;

// The maximum-F1 threshold (score >= threshold kept; ties: the higher one),
// clamped to [floor, cap], for every class named in records or gt_counts,
// ascending by name; nullopt where a class has no record or no ground truth.
std::map<std::string, std::optional<double>> sweep_thresholds(const std::vector<SweepRecord>& records,
                                                              const GtCounts& gt_counts, double floor = FLOOR,
                                                              double cap = CAP);

namespace detail {

// The matcher: int64 (k,) ground-truth row per detection, negative when unmatched.
using GreedyMatch =
    std::function<at::Tensor(const at::Tensor& boxes, const at::Tensor& scores, const at::Tensor& gt_boxes,
                             const at::Tensor& gt_ignore, double iou_thres)>;
// IoU matrix (k, h) of x1, y1, x2, y2 boxes.
using BoxIou = std::function<at::Tensor(const at::Tensor& a, const at::Tensor& b)>;

// One image, class by class in ascending id: adds its non-ignored ground truth
// to gt_counts and one record per prediction, true positive when matched;
// an unmatched prediction overlapping an ignored row of its class by at least
// `iou` is left out. pb (n, 4), ps (n,), pc (n,); g_boxes (m, 4), g_cls (m,),
// g_ign (m,) bool. Class ids index `names` (IndexError otherwise).
void accumulate_records(std::vector<SweepRecord>& records, GtCounts& gt_counts,
                        const std::vector<std::string>& names, const at::Tensor& pb, const at::Tensor& ps,
                        const at::Tensor& pc, const at::Tensor& g_boxes, const at::Tensor& g_cls,
                        const at::Tensor& g_ign, double iou, const GreedyMatch& greedy_match,
                        const BoxIou& box_iou_matrix);

}  // namespace detail

}  // namespace nemrak::infer
