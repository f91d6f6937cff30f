#pragma once
// How the annotation readers keep coordinates inside the image.
#include <algorithm>

#include "nemrak/data/types.hpp"

namespace nemrak::data::parsers::detail {

// A coordinate limited to [0, hi]; the bounds are inclusive.
inline float clamp_coord(float v, int hi) {
  return std::min(std::max(v, 0.0f), static_cast<float>(hi));
}

// x1 and x2 limited to [0, w], y1 and y2 to [0, h]; the corners are not reordered.
inline Box clamp_box(const Box& b, int w, int h) {
  return {clamp_coord(b[0], w), clamp_coord(b[1], h), clamp_coord(b[2], w), clamp_coord(b[3], h)};
}

}  // namespace nemrak::data::parsers::detail
