#pragma once
// Internals of the augmentation operations that tests and benchmarks reach.
#include <opencv2/core/mat.hpp>

#include "nemrak/data/augment.hpp"

namespace nemrak::data::detail {

inline constexpr double MIN_CANVAS_COVER = 0.6;

// The (1, 256) CV_8UC3 table mapping H, S and V under gains gh, gs, gv.
cv::Mat hsv_lut(double gh, double gs, double gv);

// Random leading-edge position of a scaled image of length `extent` that keeps
// at least `cov` of it on the canvas (or the canvas fully covered).
double sample_offset(double extent, int size, double cov);
// The box with sides thinner than min_side widened to min_side about the centre.
Box pad_min_side(const Box& box, double min_side = 1.0);
double padded_area(const Box& box, double min_side = 1.0);

}  // namespace nemrak::data::detail
