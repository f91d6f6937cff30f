#pragma once
// Drawing of predictions (or ground truth in the same forms) for viewing. Each
// function takes an RGB image, leaves it unchanged and returns a new BGR
// canvas of the same size; coordinates are truncated toward zero to pixels.
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nemrak/infer/predictions.hpp"

namespace nemrak::utils {

using Color = std::array<int, 3>;  // blue, green, red

// The palette entry at idx modulo 10, wrapping negative indices from the end.
const Color& color_for(std::int64_t idx);

// Draws one image's Detection maps (original-image pixels): polygon rings
// tinted at 45 %, then per detection either its open polyline with the label
// at its first point, or its box (unless it has polygons), the label
// "{cls} {score:.2f}" above the box and keypoints whose confidence is at least
// 0.5. Colours follow the position of "cls" in `class_names` (position 0 when absent).
// Points with a non-finite coordinate are not drawn, nor is a box holding one.
cv::Mat draw_detection_dicts(const cv::Mat& img_rgb,
                             const std::vector<nlohmann::ordered_json>& detections,
                             const std::vector<std::string>& class_names);

// Draws the arrays of one ImagePredictions (undefined tensors switch their
// layer off): mask tints, boxes with "{name} {score:.2f}" labels, keypoints
// with v >= kpt_conf (NaN drawn) and their numbers, polylines with an arrow on
// their first segment. Colours follow `cls`, else the instance position.
// Points and boxes with a non-finite coordinate are not drawn.
// ValueError for masks of another size than the image or rows of the wrong
// width; IndexError when cls, scores or class_names are too short.
cv::Mat draw_instances(const cv::Mat& img_rgb, const infer::ImagePredictions& arrays,
                       const std::optional<std::vector<std::string>>& class_names = std::nullopt,
                       double kpt_conf = 0.5);

}  // namespace nemrak::utils
