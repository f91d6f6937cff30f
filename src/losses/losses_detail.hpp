#pragma once
// Internals of the criterion reached by tests.
#include <ATen/core/Tensor.h>

namespace nemrak::losses::detail {

// Boxes (N, 4) x1, y1, x2, y2 scaled per side by up to ±`scale` and shifted by up
// to ±`shift` of the unscaled side, drawn from the torch generator of the boxes'
// device. Nothing is clamped.
at::Tensor jitter_rois(const at::Tensor& boxes, double scale = 0.1, double shift = 0.05);

// Element-wise binary cross-entropy of logits x against targets t:
// max(x, 0) - x·t + log(1 + e^(-|x|)), with the gradient sigmoid(x) - t into x
// everywhere, x = 0 included (and -x into t).
at::Tensor bce_logits(const at::Tensor& x, const at::Tensor& t);

}  // namespace nemrak::losses::detail
