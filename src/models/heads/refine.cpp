/*
 * Refines coarse instance masks. For each box, roi_align takes one crop from the feature map f2
 * and one from that instance's coarse mask. The stacked crops pass through four conv-BN-SiLU
 * blocks and a 1x1 conv, giving one roi×roi logit map per instance. Boxes are in image coordinates
 * and are scaled by 1/feat_stride onto f2. sanitize copies them to float, rejects non-finite
 * values, clamps them to the map and gives each a minimum extent of one stride. forward returns an
 * empty result for zero boxes before any check runs.
 */
#include "nemrak/models/heads/refine.hpp"

#include <string>

#include <ATen/ATen.h>
#include <torch/nn/modules/conv.h>

#include "nemrak/models/heads/detect.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/tensor_check.hpp"
#include "nemrak/utils/tv_ops.hpp"

namespace nemrak::models::heads {
namespace detail {

// roi_align reads the image of every row and the coarse map of every instance
// without bounds checks, so a bad index must stop here.
void check_forward_args(const at::Tensor& f2, const at::Tensor& coarse, const at::Tensor& boxes,
                        const at::Tensor& batch_idx, double feat_stride) {
  const std::int64_t n = boxes.size(0);
  NEMRAK_CHECK(f2.dim() == 4, ValueError, "f2 must be (B, C, H, W), got {}", utils::shape_of(f2));
  // coarse must hold exactly one map per box, of any size.
  NEMRAK_CHECK(utils::shape_matches(coarse, {n, -1, -1}), ValueError,
               "coarse must be ({}, Hm, Wm) for {} boxes, got {}", n, n, utils::shape_of(coarse));
  NEMRAK_CHECK(utils::shape_matches(batch_idx, {n}), ValueError,
               "batch_idx must be ({},) for {} boxes, got {}", n, n, utils::shape_of(batch_idx));
  const std::int64_t batch = f2.size(0);
  // The range test covers all indices in one reduction, and item turns the result into a host
  // bool.
  NEMRAK_CHECK(((batch_idx >= 0) & (batch_idx < batch)).all().item<bool>(), IndexError,
               "batch_idx out of range for f2 with batch size {}", batch);
  // feat_stride becomes a divisor, both in spatial_scale and in the box scaling for the coarse
  // crop.
  NEMRAK_CHECK(feat_stride != 0.0, ZeroDivisionError, "float division by zero");
}

}  // namespace detail

RefineHeadImpl::RefineHeadImpl(const RefineHeadOptions& options) : options(options) { reset(); }

void RefineHeadImpl::reset() {
  const std::int64_t c_in = options.c_in, width = options.width;
  net = register_module(
      "net", torch::nn::Sequential(ConvBNSiLU(c_in + 1, width), ConvBNSiLU(width, width),
                                   ConvBNSiLU(width, width), ConvBNSiLU(width, width),
                                   torch::nn::Conv2d(torch::nn::Conv2dOptions(width, 1, 1))));
}

at::Tensor RefineHeadImpl::sanitize(const at::Tensor& boxes, std::array<std::int64_t, 2> feat_hw,
                                    double feat_stride) {
  NEMRAK_CHECK(utils::shape_matches(boxes, {-1, 4}), ValueError, "boxes must be (N, 4), got {}",
               utils::shape_of(boxes));
  const auto [h, w] = feat_hw;
  // copy=true gives a new tensor even when boxes is already float, so the in-place clamps below
  // never alter the caller's boxes.
  at::Tensor b = boxes.to(at::kFloat, /*non_blocking=*/false, /*copy=*/true);
  // roi_align turns coordinates into integers; a NaN or infinity must not reach it.
  if (!at::isfinite(b).all().item<bool>()) throw ValueError("boxes must be finite");
  // Stepped slices pick columns 0 and 2 (x) and columns 1 and 3 (y); they are views, so clamping
  // them writes into b.
  at::Tensor xs = b.slice(1, 0, 4, 2);
  at::Tensor ys = b.slice(1, 1, 4, 2);
  xs.clamp_(0.0, static_cast<double>(w) * feat_stride);
  ys.clamp_(0.0, static_cast<double>(h) * feat_stride);
  // Each box is forced to at least one stride of width and height. For example, x1 = 100, x2 = 98
  // and stride 8 give x2 = 108. This runs after clamping, so x2 may pass w·stride by up to one
  // stride.
  b.select(1, 2).copy_(at::maximum(b.select(1, 2), b.select(1, 0) + feat_stride));
  b.select(1, 3).copy_(at::maximum(b.select(1, 3), b.select(1, 1) + feat_stride));
  return b;
}

at::Tensor RefineHeadImpl::forward(const at::Tensor& f2, const at::Tensor& coarse,
                                   const at::Tensor& boxes, const at::Tensor& batch_idx,
                                   double feat_stride) {
  const std::int64_t n = boxes.size(0);
  const std::int64_t roi = options.roi;
  if (n == 0) return at::zeros({0, roi, roi}, f2.options());
  detail::check_forward_args(f2, coarse, boxes, batch_idx, feat_stride);
  const at::Tensor b = sanitize(boxes, {f2.size(2), f2.size(3)}, feat_stride);
  // Each roi row is (batch index, x1, y1, x2, y2), with the index cast to the box type for
  // concatenation.
  const at::Tensor rois = at::cat({batch_idx.to(b.scalar_type()).unsqueeze(1), b}, 1);
  const at::Tensor feats =
      utils::roi_align(f2, rois, {roi, roi}, {.spatial_scale = 1.0 / feat_stride, .aligned = true});
  // Instance k samples only its own coarse map, which is entry k of the unsqueezed batch.
  const at::Tensor own = at::arange(n, b.options()).unsqueeze(1);
  // The boxes are divided by the stride here and spatial_scale is 1, which places them on coarse
  // at the same scale as on f2.
  const at::Tensor inst_rois = at::cat({own, b / feat_stride}, 1);
  const at::Tensor crop = utils::roi_align(coarse.unsqueeze(1), inst_rois, {roi, roi},
                                           {.spatial_scale = 1.0, .aligned = true});
  // Selecting channel 0 drops the single output channel and gives (n, roi, roi).
  return net->forward(at::cat({feats, crop}, 1)).select(1, 0);
}

}  // namespace nemrak::models::heads
