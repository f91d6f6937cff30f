#pragma once
// torchvision's compiled detection operators (nms, roi_align, with autograd),
// loaded once from the library fixed at configure time.
#include <array>
#include <cstdint>

#include <ATen/core/Tensor.h>

namespace nemrak::utils {

// Indices (int64) of the boxes (N, 4) x1, y1, x2, y2 that survive non-maximum
// suppression, by falling score: a box is dropped when its IoU with a kept,
// higher-scoring box is greater than `iou_threshold`.
at::Tensor nms(const at::Tensor& boxes, const at::Tensor& scores, double iou_threshold);

// nms applied within each group of `idxs` (N,): boxes of different groups never
// suppress each other. Result ordered by falling score.
at::Tensor batched_nms(const at::Tensor& boxes, const at::Tensor& scores, const at::Tensor& idxs,
                       double iou_threshold);

struct RoiAlignOptions {
  double spatial_scale = 1.0;        // input pixels to feature cells
  std::int64_t sampling_ratio = -1;  // samples per bin side; -1: adaptive
  bool aligned = false;              // shift by half a cell (pixel-centre convention)
};

// Bilinear crops of `input` (N, C, H, W) over `rois` (K, 5) rows
// (batch index, x1, y1, x2, y2): (K, C, output_size[0], output_size[1]).
// A batch index outside [0, N) raises IndexError.
at::Tensor roi_align(const at::Tensor& input, const at::Tensor& rois,
                     std::array<std::int64_t, 2> output_size, const RoiAlignOptions& options = {});

}  // namespace nemrak::utils
