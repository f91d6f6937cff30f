#pragma once
// The model's input transform, shared by training and inference.
#include <ATen/core/Tensor.h>

namespace nemrak::utils {

// uint8 RGB images (B, 3, H, W), on any device -> float32 in [0, 1] on the same device (x / 255).
// TypeError for any other element type.
at::Tensor normalize(const at::Tensor& img);

}  // namespace nemrak::utils
