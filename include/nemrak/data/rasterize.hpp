#pragma once
// Training-target primitives in letterboxed-input pixels: polygon masks and
// the polyline utilities (resampling, clipping to the canvas, orientation).
#include <opencv2/core.hpp>

#include "nemrak/data/types.hpp"

namespace nemrak::data {

// (out_size, out_size) CV_8U mask of 0/1. Rings of fewer than 3 points are
// skipped; vertices are divided by `stride` in float32 and rounded half to
// even. All kept rings go to one even-odd fill, so nested or overlapping rings
// leave holes, and every outline is drawn.
cv::Mat rasterize_polygon(const Rings& rings, int out_size = 160, double stride = 4.0);

// Exactly n points evenly spaced by arc length; both endpoints kept bit for
// bit. Empty input gives an empty result. IndexError for n = 0 on a line of
// positive length, ValueError for a negative n.
Points resample_polyline(const Points& pts, int n = 16);

// The longest connected piece of the polyline on [0, w] x [0, h] (the earliest
// of equally long ones), at least 2 points, or empty when nothing survives.
Points clip_polyline(const Points& pts, double w, double h);

// The polyline starting at the endpoint with the smaller x (smaller y on a
// tie); reversed only when needed, so a canonical argument passes through.
Points canonicalize_polyline(Points pts);
}  // namespace nemrak::data
