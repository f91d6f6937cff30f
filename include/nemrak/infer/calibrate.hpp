#pragma once
// Per-class confidence thresholds: the maximum-F1 threshold of every class,
// from detections of a low-confidence run matched to ground truth.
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
std::map<std::string, std::optional<double>> sweep_thresholds(
    const std::vector<SweepRecord>& records, const GtCounts& gt_counts, double floor = FLOOR,
    double cap = CAP);

using Thresholds = std::map<std::string, std::optional<double>>;

struct CalibrateOptions {
  std::string split = "val";                 // the manifest split whose sources are used
  std::optional<std::string> device{};       // none: the predictor chooses
  std::optional<std::int64_t> max_images{};  // only the first images of the split
  std::optional<std::int64_t> batch{};       // none: the configuration's train.val_batch (8)
  // Called after every batch with (images done, images in the run).
  std::function<void(std::int64_t done, std::int64_t total)> progress{};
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

}  // namespace nemrak::infer
