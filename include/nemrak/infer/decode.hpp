#pragma once
// Anchor grid and box / point decoding, shared by training and inference.
#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include <cstdint>
#include <vector>

#include "nemrak/models/raw_outputs.hpp"

namespace nemrak::infer {

// Per-level strides of the levels p3, p4, p5.
inline const std::vector<std::int64_t> STRIDES{8, 16, 32};

struct AnchorGrid {
  at::Tensor points;   // (A, 2) float32 cell centres x, y in input pixels
  at::Tensor strides;  // (A, 1) float32 stride of each anchor's level
};

// Anchors of every level in level order, row-major within a level (the order
// of the flattened head outputs). ValueError when the counts of `feat_shapes`
// and `strides` differ.
AnchorGrid make_anchors(const models::FeatShapes& feat_shapes,
                        const std::vector<std::int64_t>& strides, c10::Device device);

// (B, A, 4) float32 boxes x1, y1, x2, y2: softplus of the four raw distances
// (left, top, right, bottom) times the stride, around the anchor point shifted
// by offset · stride along both axes. Differentiable in `box_raw`.
at::Tensor decode_boxes(const at::Tensor& box_raw, const at::Tensor& points,
                        const at::Tensor& strides, double offset = 0.0);

// (B, A, n, 2) float32 points: anchor point + raw (B, A, 2n) · stride.
at::Tensor decode_points(const at::Tensor& raw, const at::Tensor& points, const at::Tensor& strides,
                         std::int64_t n);

}  // namespace nemrak::infer
