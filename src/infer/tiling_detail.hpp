#pragma once
// Internals of tiled prediction that tests reach.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "nemrak/infer/tiling.hpp"

namespace nemrak::infer::detail {

inline constexpr double EDGE_TOL = 2.0;  // pixels between a box side and an interior tile border
inline constexpr double EDGE_PENALTY = 0.9;  // ranking factor of a clipped tile detection
inline constexpr std::string_view NMS_SCORE = "_nms_score";

// A new detection with "box", "polygons", "polyline" and "keypoints" moved by (dx, dy).
json shift_detection(const json& det, std::int64_t dx, std::int64_t dy);

// Whether the box reaches a side of the tile that lies inside the image.
bool edge_clipped(const std::array<double, 4>& box, const Tile& tile_xyxy, std::int64_t w,
                  std::int64_t h);

// Greedy suppression within each class, ranked by "_nms_score" where present,
// else "score" (equal keys: earlier candidate first; NaN after every number);
// at most max_det survive, without their "_nms_score".
std::vector<json> nms_class_aware(std::vector<json> dets, double iou_thres, std::int64_t max_det);

}  // namespace nemrak::infer::detail
