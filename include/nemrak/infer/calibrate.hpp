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

#include <nlohmann/json_fwd.hpp>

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
std::map<std::string, std::optional<double>> sweep_thresholds(
    const std::vector<SweepRecord>& records, const GtCounts& gt_counts, double floor = FLOOR,
    double cap = CAP);

using Thresholds = std::map<std::string, std::optional<double>>;

struct CalibrateOptions {
  std::string split = "val";               // the manifest split whose sources are used
  std::optional<std::string> device;       // none: the predictor chooses
  std::optional<std::int64_t> max_images;  // only the first images of the split
  std::optional<std::int64_t> batch;       // none: the configuration's train.val_batch (8)
  // Called after every batch with (images done, images in the run).
  std::function<void(std::int64_t done, std::int64_t total)> progress;
};

// Runs the checkpoint at `weights` over the labelled split of `data_yaml` at
// SWEEP_CONF, stores every class's maximum-F1 threshold under
// config.infer.class_conf (replacing the previous map as a whole, the rest of
// the checkpoint unchanged, written atomically), prints the calibration table
// and returns the thresholds of every class. ValueError for a split without
// images, a negative or zero max_images, or a split that supervises no boxes,
// before anything is written; also when the checkpoint changed on disk during
// the run.
Thresholds calibrate(const std::string& weights, const std::string& data_yaml,
                     const CalibrateOptions& options = {});

namespace detail {

// Replaces the checkpoint's config.infer.class_conf with the classes of
// `class_conf` that have a threshold; returns the previous map (nullopt when
// there was none).
std::optional<nlohmann::ordered_json> write_class_conf(const std::string& weights,
                                                       const Thresholds& class_conf);

// The console lines of a calibration: the header, then one line per class.
std::vector<std::string> table_lines(const std::string& weights, std::int64_t n_images,
                                     const std::string& split,
                                     const std::vector<std::string>& class_names,
                                     const nlohmann::ordered_json& previous,
                                     const Thresholds& thresholds,
                                     const std::vector<SweepRecord>& records,
                                     const GtCounts& gt_counts);

// The matcher: int64 (k,) ground-truth row per detection, negative when unmatched.
using GreedyMatch = std::function<at::Tensor(const at::Tensor& boxes, const at::Tensor& scores,
                                             const at::Tensor& gt_boxes,
                                             const at::Tensor& gt_ignore, double iou_thres)>;
// IoU matrix (k, h) of x1, y1, x2, y2 boxes.
using BoxIou = std::function<at::Tensor(const at::Tensor& a, const at::Tensor& b)>;

// One image, class by class in ascending id: adds its non-ignored ground truth
// to gt_counts and one record per prediction, true positive when matched;
// an unmatched prediction overlapping an ignored row of its class by at least
// `iou` is left out. pb (n, 4), ps (n,), pc (n,); g_boxes (m, 4), g_cls (m,),
// g_ign (m,) bool. Class ids index `names` (IndexError otherwise).
void accumulate_records(std::vector<SweepRecord>& records, GtCounts& gt_counts,
                        const std::vector<std::string>& names, const at::Tensor& pb,
                        const at::Tensor& ps, const at::Tensor& pc, const at::Tensor& g_boxes,
                        const at::Tensor& g_cls, const at::Tensor& g_ign, double iou,
                        const GreedyMatch& greedy_match, const BoxIou& box_iou_matrix);

}  // namespace detail

}  // namespace nemrak::infer
