/*
 * Builds anchor centres for a multi-level feature grid and turns raw per-anchor head outputs into
 * image coordinates. make_anchors walks the levels in order and emits each cell's centre (x, y) at
 * (index + 0.5) × stride, row by row, with a matching (A, 1) stride column. decode_boxes and
 * decode_points first require raw shaped (B, A, width) for that grid's A anchors, then scale the
 * raw values by each anchor's stride and place them around its centre.
 */
#include "nemrak/infer/decode.hpp"

#include <string>

#include <ATen/ATen.h>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/tensor_check.hpp"

namespace nemrak::infer {
namespace detail {

// Checks that `raw` is (B, A, width) for the grid's A anchors and returns the
// strides as an (A, 1) column.
at::Tensor anchor_column(const at::Tensor& raw, std::int64_t width, const at::Tensor& points,
                         const at::Tensor& strides, const char* what) {
  const std::int64_t a = points.size(0);
  NEMRAK_CHECK(utils::shape_matches(raw, {-1, a, width}), ValueError,
               "{} must be (B, {}, {}), got {}", what, a, width, utils::shape_of(raw));
  NEMRAK_CHECK(strides.numel() == a, ValueError, "expected one stride per anchor ({}), got {}", a,
               strides.numel());
  // The earlier check makes numel equal a, so this reshape cannot fail.
  return strides.reshape({a, 1}).to(at::kFloat);
}

}  // namespace detail

AnchorGrid make_anchors(const models::FeatShapes& feat_shapes,
                        const std::vector<std::int64_t>& strides, c10::Device device) {
  NEMRAK_CHECK(feat_shapes.size() == strides.size(), ValueError,
               "expected one stride per level ({}), got {}", feat_shapes.size(), strides.size());
  const auto opts = at::TensorOptions().dtype(at::kFloat).device(device);
  std::vector<at::Tensor> points, stride_cols;
  for (std::size_t l = 0; l < feat_shapes.size(); ++l) {
    const auto [h, w] = feat_shapes[l];
    const double s = static_cast<double>(strides[l]);
    // Example: stride 8 and h = 2 give ys = 4, 12.
    const at::Tensor ys = (at::arange(h, opts) + 0.5) * s;
    const at::Tensor xs = (at::arange(w, opts) + 0.5) * s;
    const std::vector<at::Tensor> grid = at::meshgrid({ys, xs}, "ij");
    // With "ij" indexing grid[1] holds x, so each row is (x, y); flattening row-major puts a
    // level's anchor y·w + x at that index.
    points.push_back(at::stack({grid[1].reshape(-1), grid[0].reshape(-1)}, 1));
    stride_cols.push_back(at::full({h * w, 1}, s, opts));
  }
  // With no levels, the result is empty (0, 2) and (0, 1) tensors with the usual dtype and device,
  // not a concatenation of nothing.
  if (points.empty()) return {at::empty({0, 2}, opts), at::empty({0, 1}, opts)};
  return {at::cat(points, 0), at::cat(stride_cols, 0)};
}

at::Tensor decode_boxes(const at::Tensor& box_raw, const at::Tensor& points,
                        const at::Tensor& strides, double offset) {
  const at::Tensor s = detail::anchor_column(box_raw, 4, points, strides, "box_raw");
  // The offset moves the centre by a fraction of the stride; 0 keeps the cell centre.
  const at::Tensor centre = points.to(at::kFloat) + offset * s;
  // Softplus keeps every distance positive. Example: point x 12, stride 8, raw 0 gives about 0.693
  // × 8 ≈ 5.55, so the box spans 6.45 to 17.55.
  const at::Tensor dist = at::softplus(box_raw.to(at::kFloat)) * s;
  const auto lt = dist.slice(2, 0, 2);
  const auto rb = dist.slice(2, 2, 4);
  return at::cat({centre - lt, centre + rb}, 2);
}

at::Tensor decode_points(const at::Tensor& raw, const at::Tensor& points, const at::Tensor& strides,
                         std::int64_t n) {
  const at::Tensor s = detail::anchor_column(raw, 2 * n, points, strides, "raw");
  const at::Tensor xy = raw.to(at::kFloat).reshape({raw.size(0), raw.size(1), n, 2});
  // Point offsets are in stride units; the (A, 1, 1) stride broadcasts over the n (x, y) pairs.
  return xy * s.unsqueeze(1) + points.to(at::kFloat).unsqueeze(1);
}

}  // namespace nemrak::infer
