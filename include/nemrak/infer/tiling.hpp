#pragma once
// Tiled inference over very large images: a grid of overlapping crops at
// near-native resolution, predictions shifted back to full-image pixels and
// merged by one class-aware non-maximum suppression.
#include <array>
#include <cstdint>
#include <functional>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "nemrak/utils/pyjson.hpp"

namespace nemrak::infer {

using utils::json;

// x1, y1, x2, y2 in full-image pixels, half-open: the slice bounds of a crop.
using Tile = std::array<std::int64_t, 4>;

// Equally sized tiles covering a w x h image, row-major; tiles at the right and
// bottom move inward so that none is padded.
std::vector<Tile> plan_tiles(std::int64_t w, std::int64_t h, std::int64_t tile = 1536,
                             double overlap = 0.25);

// A tile side near twice the training size (a multiple of 32, at least 32),
// or nullopt when the whole image shrinks mildly enough without tiling.
std::optional<std::int64_t> auto_tile_size(std::int64_t w, std::int64_t h, std::int64_t train_size);

// Predicts one RGB image (possibly a view into a larger one) at confidence
// `conf`; `class_conf` holds per-class thresholds when the caller has them.
// Returns an ImageResult: {"detections": [...], "tags": {...}}.
using PredictFn =
    std::function<json(const cv::Mat& img_rgb, double conf, const std::optional<json>& class_conf)>;

struct TiledOptions {
  double conf = 0.25;
  std::int64_t tile = 1536;
  double overlap = 0.25;
  bool full_pass = true;  // also predict the whole image (scene-scale classes, tags)
  double nms_iou = 0.6;
  std::int64_t max_det = 2000;
  std::optional<json> class_conf{};  // forwarded untouched
};

// ImageResult {"detections", "tags"} for the whole image, in its pixels.
// ValueError for a tile below 1 pixel or an overlap outside [0, 1).
json tiled_predict(const PredictFn& predictor, const cv::Mat& img,
                   const TiledOptions& options = {});

}  // namespace nemrak::infer
