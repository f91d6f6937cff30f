#pragma once
// Compact high-resolution backbone: a stride-2 stem and four branches at
// strides 4, 8, 16 and 32 whose last stage fuses every branch with every other,
// so that the neck needs no pyramid of its own.
#include <array>
#include <cstdint>
#include <vector>

#include <torch/nn/cloneable.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>

namespace nemrak::models {

// Batch-normalisation momentum of the backbone and neck blocks.
inline constexpr double BN_MOMENTUM = 0.03;

// y2 (stem, stride 2), y4, y8, y16, y32: every map exactly input size / stride.
using BackboneFeatures = std::vector<at::Tensor>;

// Channels of y2 .. y32 at width multiplier 1.
inline constexpr std::array<std::int64_t, 5> BACKBONE_CHANNELS{64, 18, 36, 72, 144};

class HRBackboneImpl : public torch::nn::Cloneable<HRBackboneImpl> {
 public:
  // `width_mult` scales every channel count (rounded up, at least 1); ValueError
  // unless positive and finite.
  explicit HRBackboneImpl(double width_mult = 1.0);

  void reset() override;
  // `img` (B, 3, S, S'), sides multiples of 32 (ValueError otherwise).
  BackboneFeatures forward(const at::Tensor& img);
  // Channels of y2, y4, y8, y16, y32.
  std::array<std::int64_t, 5> channels() const;

  double width_mult;
  torch::nn::Sequential stem{nullptr};
  // stages[i] halves branch i - 1 (the stem for i = 0) into branch i.
  torch::nn::ModuleList stages{nullptr};
  // fuse[i][k]: 1×1 projection of the k-th other branch onto branch i.
  torch::nn::ModuleList fuse{nullptr};
};
TORCH_MODULE(HRBackbone);

}  // namespace nemrak::models
