#pragma once
// The validation loop: the model's post-processed predictions over a labelled
// split, scored against ground truth by every metric the tasks have. Fitness,
// the trainer's "larger is better" number, is the box mAP50-95.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nemrak/data/collate.hpp"
#include "nemrak/infer/predictions.hpp"
#include "nemrak/metrics/det_map.hpp"
#include "nemrak/metrics/keypoints.hpp"
#include "nemrak/metrics/polyline.hpp"
#include "nemrak/metrics/segm_eval.hpp"
#include "nemrak/metrics/tags.hpp"

namespace nemrak::data {
class MTDataset;
class Taxonomy;
}  // namespace nemrak::data

namespace nemrak::models {
class MultiTaskNet;
}

namespace nemrak::engine {

// Box IoU at which a prediction pairs with a ground-truth row for the
// keypoint and polyline metrics.
inline constexpr double PAIR_IOU = 0.5;

struct ValidationResult {
  std::int64_t images = 0;  // images with instance labels of any kind
  metrics::DetMapResult box;
  metrics::DetMapResult mask;  // images whose source provides polygons
  metrics::KeypointScores keypoints;
  metrics::PolylineScores polylines;
  metrics::TagScores tags;
  // How much each task metric saw (0: its scores are the empty zeros).
  std::int64_t mask_images = 0, keypoint_pairs = 0, polyline_pairs = 0, tag_images = 0;

  double fitness() const { return box.map50_95; }
  // "box mAP50 0.812 mAP50-95 0.534 | mask ... | kpt ... | pline ... | tags ...";
  // task parts appear when their metric saw something.
  std::string summary() const;
};

// Accumulates predictions against the ground truth of their batch, both in
// letterboxed-input pixels. Box and mask mAP are class-aware by construction;
// keypoint and polyline pairs are matched within each class by
// detail::greedy_match at PAIR_IOU, ignore rows excluded.
class ValidationMetrics {
 public:
  explicit ValidationMetrics(const data::Taxonomy& taxonomy);

  // One prediction record per image of `batch`, in batch order (ValueError otherwise).
  void add(const std::vector<infer::ImagePredictions>& predictions, const data::Batch& batch);
  ValidationResult compute() const;

 private:
  std::int64_t nc_;
  metrics::DetMAP box_;
  metrics::SegmEval mask_;
  metrics::KeypointMetric kpt_;
  metrics::PolylineMetric pline_;
  metrics::TagMetric tag_;
  ValidationResult counts_;
};

// Decoding settings of the validation run; the head sizes must match the model.
struct ValidationOptions {
  std::int64_t batch = 8;
  double conf_thres = 0.001;  // low: mAP integrates over the whole score range
  double nms_iou = 0.7;
  std::int64_t max_det = 300;
  double mask_thres = 0.5;
  std::int64_t num_kpts = 0;  // the keypoint head's K (0: none)
  std::int64_t n_pline = 16;  // the polyline head's points
  double box_offset = 0.0;
  // Told the images scored so far and their total after every batch.
  std::function<void(std::int64_t done, std::int64_t total)> progress{};
};

// Runs `model` (in evaluation mode for the call, on the device of its
// parameters, without gradient recording) over every image of `dataset`,
// which holds the labelled split without augmentation at the model's input
// size, post-processes with the model's `refine` child when it has one, and
// scores the predictions. The caller's training mode is restored afterwards.
ValidationResult validate(models::MultiTaskNet& model, const data::MTDataset& dataset,
                          const data::Taxonomy& taxonomy, const ValidationOptions& options = {});

}  // namespace nemrak::engine
