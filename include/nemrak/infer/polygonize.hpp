#pragma once
// Instance mask -> polygon rings, the form a Detection's "polygons" carry.
#include <opencv2/core/mat.hpp>

#include "nemrak/data/types.hpp"

namespace nemrak::infer {

// The outer boundary of every foreground blob of a single-channel 2-D mask,
// simplified with a tolerance of max(1, 0.005 * perimeter) pixels. Boundaries
// enclosing less than `min_area` square pixels, and simplified rings of fewer
// than 3 vertices, are dropped; holes are not represented. Vertices are pixel
// indices (x = column, y = row) in the contour finder's order, not closed.
// Foreground is a non-zero value after the cast to 8 bits that NumPy's
// astype(uint8) performs: integers wrap modulo 256 and floats are truncated
// toward zero first (0.6 is background; NaN is background).
// ValueError for a mask that is not 2-D single-channel.
data::Rings mask_to_polygons(const cv::Mat& mask, double min_area = 9.0);

}  // namespace nemrak::infer
