#pragma once
// Per-instance geometry value types shared by records, samples and exports.
// Continuous pixel coordinates, float32. Value semantics: a changed entry is a
// new value, so an array received is never written.
#include <array>
#include <vector>

namespace nemrak::data {

using Box = std::array<float, 4>;       // x1, y1, x2, y2
using Point = std::array<float, 2>;     // x, y
using Points = std::vector<Point>;      // a ring or a polyline
using Rings = std::vector<Points>;      // polygon rings
using Keypoint = std::array<float, 3>;  // x, y, v
using Keypoints = std::vector<Keypoint>;

}  // namespace nemrak::data
