#pragma once
// Internals of calibration that tests reach.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nemrak/infer/calibrate.hpp"

namespace nemrak::infer::detail {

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

// One image, class by class in ascending id: adds its non-ignored ground truth
// to gt_counts and one record per prediction, true positive when the
// validator's greedy_match pairs it at `iou`;
// an unmatched prediction overlapping an ignored row of its class by at least
// `iou` is left out. pb (n, 4), ps (n,), pc (n,); g_boxes (m, 4), g_cls (m,),
// g_ign (m,) bool. Class ids index `names` (IndexError otherwise).
void accumulate_records(std::vector<SweepRecord>& records, GtCounts& gt_counts,
                        const std::vector<std::string>& names, const at::Tensor& pb,
                        const at::Tensor& ps, const at::Tensor& pc, const at::Tensor& g_boxes,
                        const at::Tensor& g_cls, const at::Tensor& g_ign, double iou);

}  // namespace nemrak::infer::detail
