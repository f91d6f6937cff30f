#pragma once
// HRNeckLite: projects the fused backbone branches to the shared-width
// detection maps p3..p5 (optionally p2) and builds the high-resolution mask
// features c2 (stride 4) and f2 (stride 2).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <torch/nn/cloneable.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>

#include "nemrak/models/backbone.hpp"

namespace nemrak::models {

// The neck's output; keys of disabled parts are undefined tensors.
struct NeckFeatures {
  at::Tensor c2;  // (B, c2_ch, S/4, S/4)  with_mask
  at::Tensor f2;  // (B, c2_ch, S/2, S/2)  with_mask
  at::Tensor p2;  // (B, width, S/4, S/4)  with_p2
  at::Tensor p3;  // (B, width, S/8, S/8)
  at::Tensor p4;  // (B, width, S/16, S/16)
  at::Tensor p5;  // (B, width, S/32, S/32)

  // The keys present, in order.
  std::vector<std::string> keys() const;
  // A present entry by name; KeyError naming the key otherwise.
  const at::Tensor& at(std::string_view key) const;
};

struct HRNeckLiteOptions {
  std::vector<std::int64_t> in_channels{18, 36, 72, 144};  // y4, y8, y16, y32
  std::int64_t width = 128;                                // channels of the detection maps
  std::int64_t c2_ch = 96;                                 // channels of c2 and f2
  std::int64_t stem_ch = 64;                               // channels of y2
  bool with_mask = true;                                   // emit c2 and f2
  bool with_p2 = false;  // build and emit the stride-4 detection map p2
};

class HRNeckLiteImpl : public torch::nn::Cloneable<HRNeckLiteImpl> {
 public:
  explicit HRNeckLiteImpl(const HRNeckLiteOptions& options = {});

  void reset() override;
  // `ys` = [y2, y4, y8, y16, y32]; AssertionError "expected {n} levels (incl.
  // y2), got {m}" for another count.
  NeckFeatures forward(const BackboneFeatures& ys);

  HRNeckLiteOptions options;
  torch::nn::ModuleList laterals{nullptr};
  torch::nn::ModuleList smooths{nullptr};
  torch::nn::Sequential p2_lateral{nullptr};  // only with options.with_p2
  torch::nn::Sequential p2_smooth{nullptr};   // only with options.with_p2
  torch::nn::Sequential c2_conv{nullptr};     // built whatever options.with_mask is
  torch::nn::Sequential f2_conv{nullptr};
};
TORCH_MODULE(HRNeckLite);

}  // namespace nemrak::models
