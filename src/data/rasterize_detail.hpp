#pragma once
// Internals of polygon rasterisation and polyline clipping that tests reach.
#include <optional>
#include <utility>

#include "nemrak/data/rasterize.hpp"

namespace nemrak::data::detail {

inline constexpr double EPS = 1e-9;

// Liang-Barsky: the parameter range [t0, t1] of p -> q on [0, w] x [0, h]
// (borders count as inside), or nullopt when the segment misses the canvas.
std::optional<std::pair<double, double>> clip_segment(const Point& p, const Point& q, double w,
                                                      double h);

}  // namespace nemrak::data::detail
