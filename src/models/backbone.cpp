/*
 * Builds a four-branch image backbone. A stride-2 stem comes first, then four chained stages, each
 * halving the resolution. A fusion step follows, in which each branch adds every other branch
 * after a 1x1 conv plus batch norm and resampling onto its own grid. Channel counts come from
 * BACKBONE_CHANNELS scaled by width_mult, so the constructor sets width_mult before reset reads
 * channels(). forward returns the stem output followed by the four fused branch maps.
 */
#include "nemrak/models/backbone.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <ATen/ATen.h>
#include <torch/nn/modules/container/functional.h>
#include <torch/nn/modules/conv.h>

#include "nemrak/models/batchnorm.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/tensor_check.hpp"

namespace nemrak::models {
namespace detail {

constexpr std::int64_t BRANCHES = 4;
// The stem and four stages each halve the resolution, so the deepest branch sits at 1/32 of the
// input; forward therefore requires H and W to be multiples of this.
constexpr std::int64_t MAX_STRIDE = 32;

torch::nn::Sequential conv_bn(std::int64_t in_ch, std::int64_t out_ch, std::int64_t kernel,
                              std::int64_t stride) {
  // Padding of kernel/2 keeps an odd kernel size-preserving at stride 1. The conv has no bias
  // because the batch norm that follows adds its own shift.
  return torch::nn::Sequential(torch::nn::Conv2d(torch::nn::Conv2dOptions(in_ch, out_ch, kernel)
                                                     .stride(stride)
                                                     .padding(kernel / 2)
                                                     .bias(false)),
                               BatchNorm2d(out_ch, BN_MOMENTUM));
}

torch::nn::Sequential conv_bn_act(std::int64_t in_ch, std::int64_t out_ch, std::int64_t kernel,
                                  std::int64_t stride) {
  torch::nn::Sequential block = conv_bn(in_ch, out_ch, kernel, stride);
  // The in-place SiLU acts on the batch norm output, which is a fresh tensor, not on the block's
  // input.
  block->push_back(torch::nn::Functional([](at::Tensor x) { return at::silu_(x); }));
  return block;
}

// Branch j resampled onto the grid of branch i (nearest up, average down).
at::Tensor resample(const at::Tensor& x, std::int64_t from, std::int64_t to) {
  // Here from and to are branch indices, and each step up in index halves the resolution. For
  // example, from 3 to 1 upsamples by 4, and from 0 to 2 average-pools by 4.
  if (from > to) {
    const std::int64_t f = std::int64_t{1} << (from - to);
    return at::upsample_nearest2d(x, {x.size(2) * f, x.size(3) * f});
  }
  const std::int64_t f = std::int64_t{1} << (to - from);
  return at::avg_pool2d(x, {f, f}, {f, f});
}

}  // namespace detail

HRBackboneImpl::HRBackboneImpl(double width_mult) : width_mult(width_mult) {
  NEMRAK_CHECK(std::isfinite(width_mult) && width_mult > 0.0, ValueError,
               "width_mult must be positive, got {}", utils::repr_float(width_mult));
  reset();
}

std::array<std::int64_t, 5> HRBackboneImpl::channels() const {
  std::array<std::int64_t, 5> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // ceil rounds up, and the max with 1 stops a tiny multiplier from giving zero channels. For
    // example, a base count of 48 with width_mult 0.3 gives ceil(14.4) = 15.
    const double scaled = std::ceil(static_cast<double>(BACKBONE_CHANNELS[i]) * width_mult);
    out[i] = std::max<std::int64_t>(1, utils::trunc_to_int64(scaled));
  }
  return out;
}

void HRBackboneImpl::reset() {
  const auto ch = channels();
  // The stem maps 3-channel images to ch[0] channels at half resolution.
  stem = register_module("stem", detail::conv_bn_act(3, ch[0], 3, 2));
  stages = register_module("stages", torch::nn::ModuleList());
  for (std::int64_t i = 0; i < detail::BRANCHES; ++i) {
    // Each stage downsamples once with a stride-2 block, then refines with a stride-1 block.
    // extend merges both blocks into one flat Sequential.
    torch::nn::Sequential stage = detail::conv_bn_act(ch[i], ch[i + 1], 3, 2);
    stage->extend(*detail::conv_bn_act(ch[i + 1], ch[i + 1], 3, 1));
    stages->push_back(stage);
  }
  fuse = register_module("fuse", torch::nn::ModuleList());
  for (std::int64_t i = 0; i < detail::BRANCHES; ++i) {
    torch::nn::ModuleList paths;
    for (std::int64_t j = 0; j < detail::BRANCHES; ++j) {
      // paths for branch i hold the other three branches in ascending j order, skipping i. forward
      // walks them in the same order through its counter k, so the two loops must stay in step.
      if (j != i) paths->push_back(detail::conv_bn(ch[j + 1], ch[i + 1], 1, 1));
    }
    fuse->push_back(paths);
  }
}

BackboneFeatures HRBackboneImpl::forward(const at::Tensor& img) {
  if (img.dim() != 4 || img.size(1) != 3 || img.size(2) % detail::MAX_STRIDE != 0 ||
      img.size(3) % detail::MAX_STRIDE != 0) {
    utils::raise<ValueError>("expected images (B, 3, H, W) with H and W multiples of 32, got {}",
                             utils::shape_of(img));
  }
  // feats[0] is the stem output, and the fused branches follow at indices 1 to 4.
  BackboneFeatures feats{stem->forward(img)};
  std::vector<at::Tensor> branches;
  at::Tensor x = feats[0];
  for (std::int64_t i = 0; i < detail::BRANCHES; ++i) {
    // The stages are chained on raw outputs: each stage consumes the previous stage's unfused
    // result.
    x = stages->at<torch::nn::SequentialImpl>(i).forward(x);
    branches.push_back(x);
  }
  for (std::int64_t i = 0; i < detail::BRANCHES; ++i) {
    auto& paths = fuse->at<torch::nn::ModuleListImpl>(i);
    at::Tensor y = branches[i];
    std::size_t k = 0;
    for (std::int64_t j = 0; j < detail::BRANCHES; ++j) {
      if (j == i) continue;
      auto& path = paths.at<torch::nn::SequentialImpl>(k++);
      // Project at the cheaper resolution: before upsampling, after pooling.
      y = j > i ? y + detail::resample(path.forward(branches[j]), j, i)
                : y + path.forward(detail::resample(branches[j], j, i));
    }
    // Fusion reads only the unfused branches, so the fused result of one branch never feeds
    // another.
    feats.push_back(at::silu(y));
  }
  return feats;
}

}  // namespace nemrak::models
