#pragma once
// Pieces of the predictor that work without a checkpoint: per-class
// thresholds and the mapping of one image's predictions back to its pixels.
#include <optional>
#include <string>
#include <vector>

#include "nemrak/data/letterbox.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/infer/predictions.hpp"
#include "nemrak/utils/pyjson.hpp"

namespace nemrak::infer::detail {

using utils::json;

struct ClassThresholds {
  float conf = 0.25f;                           // classes without their own threshold
  std::vector<std::optional<float>> per_class;  // by class index
  // The confidence to decode at: low enough for every class's threshold.
  double decode_conf() const;
  // Whether a detection of class `cls` with `score` is kept.
  bool keeps(std::int64_t cls, float score) const;
};

// `conf` for every class, then the stored map, then the given map on top.
// ValueError for a threshold that is not a number; an unknown class name is
// warned about and ignored.
ClassThresholds class_thresholds(const std::vector<std::string>& names, double conf,
                                 const json* stored, const std::optional<json>& given);

// The ImageResult of one image's predictions (any device) in the pixels of
// the original image that `meta` describes.
json image_result(const ImagePredictions& p, const data::Meta& meta, const data::Taxonomy& taxonomy,
                  const std::vector<std::string>& class_names, const ClassThresholds& thresholds);

}  // namespace nemrak::infer::detail
