#pragma once
// One image's predictions as postprocess returns them: row i of every tensor
// describes the same detection, in letterboxed-input pixels, ordered by
// falling score. A tensor of a head the model lacks is undefined.
#include <ATen/core/Tensor.h>

namespace nemrak::infer {

struct ImagePredictions {
  at::Tensor boxes;   // (n, 4) float32: x1, y1, x2, y2
  at::Tensor scores;  // (n,) float32
  at::Tensor cls;     // (n,) int64 class index
  at::Tensor masks;   // (n, S, S) bool
  at::Tensor kpts;    // (n, K, 3) float32: x, y, visibility probability
  at::Tensor plines;  // (n, N, 2) float32
  at::Tensor tags;    // (T,) float32 tag probabilities
};

}  // namespace nemrak::infer
