#pragma once
// RefineHead: per-instance mask decoder. Crops an roi × roi window of the
// stride-2 mask feature f2 and of the instance's coarse mask logits over the
// same box and decodes a refined mask logit in the frame of that box.
#include <array>
#include <cstdint>

#include <torch/nn/cloneable.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>

namespace nemrak::models::heads {

struct RefineHeadOptions {
  std::int64_t c_in = 96;   // channels of f2 (the neck's c2_ch)
  std::int64_t roi = 64;    // side of the output window, in cells
  std::int64_t width = 64;  // channels of the hidden layers
};

class RefineHeadImpl : public torch::nn::Cloneable<RefineHeadImpl> {
 public:
  explicit RefineHeadImpl(const RefineHeadOptions& options = {});
  explicit RefineHeadImpl(std::int64_t c_in, std::int64_t roi = 64, std::int64_t width = 64)
      : RefineHeadImpl(RefineHeadOptions{c_in, roi, width}) {}

  void reset() override;

  // New float32 copy of `boxes` (N, 4) x1, y1, x2, y2 in input pixels, clamped to
  // the feature map's extent [0, W·stride] × [0, H·stride], then widened to at
  // least one stride per side (not clamped again). Idempotent.
  static at::Tensor sanitize(const at::Tensor& boxes, std::array<std::int64_t, 2> feat_hw,
                             double feat_stride);

  // `f2` (B, C, H, W) at `feat_stride` input pixels per cell, `coarse` (N, Hm, Wm)
  // per-instance coarse logits on a grid of the same stride, `boxes` (N, 4) input
  // pixels, `batch_idx` (N,) int64 image of each box → (N, roi, roi) refined
  // logits, row i in the frame of sanitize(boxes)[i]. N = 0 returns zeros of
  // f2's type without examining anything else.
  at::Tensor forward(const at::Tensor& f2, const at::Tensor& coarse, const at::Tensor& boxes,
                     const at::Tensor& batch_idx, double feat_stride);

  RefineHeadOptions options;
  torch::nn::Sequential net{nullptr};
};
TORCH_MODULE(RefineHead);

}  // namespace nemrak::models::heads
