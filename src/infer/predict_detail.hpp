#pragma once
// Internals of postprocess that tests reach directly.
#include <cstdint>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

namespace nemrak::infer::detail {

// (n, s, s) bool zeros on `device`. On the CPU the memory comes from calloc:
// fresh pages arrive zeroed from the system, so pages that no mask writes to
// are never touched (a cleared allocation would write all n × s × s bytes).
at::Tensor zero_masks(std::int64_t n, std::int64_t s, c10::Device device);

// Coarse masks (n, s, s) bool of one image: the sigmoid of the coefficient rows
// `coef` (n, M) times the prototypes `protos` (M, hm, wm), resized bilinearly
// (align_corners false) to s × s, strictly above `thres`, and inside each of
// `boxes` (n, 4) with both ends inclusive. `windowed` computes only the pixels
// inside each box (CPU tensors only); otherwise every map is resized whole.
at::Tensor coarse_masks(const at::Tensor& coef, const at::Tensor& protos, const at::Tensor& boxes,
                        std::int64_t s, double thres, bool windowed);

}  // namespace nemrak::infer::detail
