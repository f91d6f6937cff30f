#pragma once
// The detection head and its building block: per level a small stem and 1×1
// predictors whose outputs are flattened to (B, H·W, C) and joined over levels.
#include <cstdint>
#include <vector>

#include <torch/nn/cloneable.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/pimpl.h>

#include "nemrak/models/batchnorm.hpp"
#include "nemrak/models/raw_outputs.hpp"

namespace nemrak::models::heads {

// 3×3 convolution (padding 1, no bias), batch normalisation, SiLU; keeps the
// spatial size.
class ConvBNSiLUImpl : public torch::nn::Cloneable<ConvBNSiLUImpl> {
 public:
  ConvBNSiLUImpl(std::int64_t in_ch, std::int64_t out_ch);

  void reset() override;
  at::Tensor forward(const at::Tensor& x);

  std::int64_t in_ch;
  std::int64_t out_ch;
  torch::nn::Conv2d conv{nullptr};
  BatchNorm2d bn{nullptr};
};
TORCH_MODULE(ConvBNSiLU);

// Width of `box_raw`: distances to the left, top, right and bottom edges.
inline constexpr std::int64_t BOX_DIMS = 4;
// Prior class probability that the class biases start from.
inline constexpr double CLS_PRIOR = 0.01;

struct DetectHeadOptions {
  std::int64_t in_ch = 128;  // channels of every level map
  std::int64_t n_levels = 3;
  std::int64_t n_coef = 0;    // mask coefficients per anchor; 0: no `coef`
  std::int64_t num_kpts = 0;  // 0: no `kpt_raw`
  std::int64_t n_pline = 0;   // polyline points; 0: no `pline_raw`
};

class DetectHeadImpl : public torch::nn::Cloneable<DetectHeadImpl> {
 public:
  explicit DetectHeadImpl(std::int64_t nc, const DetectHeadOptions& options = {});

  void reset() override;
  // One map (B, in_ch, H_l, W_l) per level, finest first. Fills `feat_shapes`,
  // `cls_raw`, `box_raw` and the `coef`, `kpt_raw`, `pline_raw` that it predicts.
  RawOutputs forward(const std::vector<at::Tensor>& levels);

  std::int64_t nc;
  DetectHeadOptions options;
  torch::nn::ModuleList stems{nullptr};
  torch::nn::ModuleList cls_preds{nullptr};
  torch::nn::ModuleList box_preds{nullptr};
  torch::nn::ModuleList coef_preds{nullptr};   // absent without mask coefficients
  torch::nn::ModuleList kpt_preds{nullptr};    // absent without keypoints
  torch::nn::ModuleList pline_preds{nullptr};  // absent without polylines
};
TORCH_MODULE(DetectHead);

}  // namespace nemrak::models::heads
