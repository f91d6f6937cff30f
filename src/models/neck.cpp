/*
 * Turns a stem map y2 and a list of backbone branches into named maps. p3 to p5 pass the second
 * and later branches through 1×1 lateral and 3×3 smoothing blocks, c2 fuses all branches upsampled
 * to the first one's size, f2 merges c2 upsampled twice with y2, and p2 refines c2. The options
 * read by reset() fix which maps forward() fills and how many inputs it takes; keys() and at()
 * treat maps left undefined as absent.
 */
#include "nemrak/models/neck.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <numeric>
#include <utility>

#include <ATen/ATen.h>
#include <torch/nn/init.h>
#include <torch/nn/modules/container/functional.h>
#include <torch/nn/modules/conv.h>

#include "nemrak/models/batchnorm.hpp"
#include "nemrak/utils/check.hpp"

namespace nemrak::models {
namespace detail {

// Convolution (square kernel, stride 1, padding kernel / 2, no bias), batch
// normalisation with BN_MOMENTUM, in-place SiLU.
torch::nn::Sequential conv_bn_silu(std::int64_t in_ch, std::int64_t out_ch, std::int64_t kernel) {
  // Padding kernel / 2 keeps the height and width for odd kernels (kernel 3 pads 1), and the batch
  // norm that follows supplies the shift a bias would give.
  return torch::nn::Sequential(
      torch::nn::Conv2d(
          torch::nn::Conv2dOptions(in_ch, out_ch, kernel).padding(kernel / 2).bias(false)),
      BatchNorm2d(out_ch, BN_MOMENTUM),
      torch::nn::Functional([](at::Tensor x) { return at::silu_(x); }));
}

at::Tensor upsample(const at::Tensor& x, std::int64_t factor) {
  return at::upsample_nearest2d(x, {x.size(2) * factor, x.size(3) * factor});
}

// The entries of the neck's output in key order.
std::array<std::pair<std::string_view, const at::Tensor*>, 6> entries(const NeckFeatures& f) {
  // The pointers point into f, so the array is valid only while f lives; keys() and at() both walk
  // it, which keeps their order the same.
  return {
      {{"c2", &f.c2}, {"f2", &f.f2}, {"p2", &f.p2}, {"p3", &f.p3}, {"p4", &f.p4}, {"p5", &f.p5}}};
}

}  // namespace detail

std::vector<std::string> NeckFeatures::keys() const {
  std::vector<std::string> out;
  for (const auto& [name, t] : detail::entries(*this)) {
    if (t->defined()) out.emplace_back(name);
  }
  return out;
}

// Throws KeyError both for an unknown key and for a known map that forward() left undefined.
const at::Tensor& NeckFeatures::at(std::string_view key) const {
  for (const auto& [name, t] : detail::entries(*this)) {
    if (name == key && t->defined()) return *t;
  }
  throw KeyError(std::string(key));
}

HRNeckLiteImpl::HRNeckLiteImpl(const HRNeckLiteOptions& options) : options(options) { reset(); }

void HRNeckLiteImpl::reset() {
  const auto& in = options.in_channels;
  const std::int64_t width = options.width;
  laterals = register_module("laterals", torch::nn::ModuleList());
  smooths = register_module("smooths", torch::nn::ModuleList());
  // Each input level except the first gets one lateral and one smoothing block, so in_channels {a,
  // b, c, d} gives three of each.
  for (std::size_t i = 1; i < in.size(); ++i) {
    laterals->push_back(detail::conv_bn_silu(in[i], width, 1));
    smooths->push_back(detail::conv_bn_silu(width, width, 3));
  }
  if (options.with_p2) {
    p2_lateral = register_module("p2_lateral", detail::conv_bn_silu(options.c2_ch, width, 1));
    p2_smooth = register_module("p2_smooth", detail::conv_bn_silu(width, width, 3));
  }
  // c2_conv takes every branch concatenated on channels, so its input width is the sum of
  // in_channels.
  const std::int64_t in_sum = std::accumulate(in.begin(), in.end(), std::int64_t{0});
  c2_conv = register_module("c2_conv", detail::conv_bn_silu(in_sum, options.c2_ch, 1));
  f2_conv = register_module(
      "f2_conv", detail::conv_bn_silu(options.c2_ch + options.stem_ch, options.c2_ch, 3));

  // Initialisation writes leaf parameters in place, which autograd allows only with gradients off.
  // modules() also walks the nested Sequential children, so it reaches each Conv2d and
  // BatchNorm2d.
  torch::NoGradGuard no_grad;
  for (const auto& m : modules(/*include_self=*/false)) {
    if (auto* conv = m->as<torch::nn::Conv2dImpl>()) {
      torch::nn::init::kaiming_normal_(conv->weight, 0.0, torch::kFanOut, torch::kReLU);
    } else if (auto* bn = m->as<BatchNorm2dImpl>()) {
      bn->weight.fill_(1.0);
      bn->bias.fill_(0.0);
    }
  }
}

NeckFeatures HRNeckLiteImpl::forward(const BackboneFeatures& ys) {
  // forward() needs y2 plus one tensor per in_channels entry: four input levels give three
  // laterals + 2 = 5 tensors.
  const std::size_t expected = laterals->size() + 2;
  NEMRAK_CHECK(ys.size() == expected, AssertionError, "expected {} levels (incl. y2), got {}",
               expected, ys.size());
  const at::Tensor& y2 = ys[0];
  const std::vector<at::Tensor> branches(ys.begin() + 1, ys.end());
  const bool with_mask = options.with_mask, with_p2 = options.with_p2;
  NeckFeatures out;
  if (with_mask || with_p2) {
    std::vector<at::Tensor> parts{branches[0]};
    for (std::size_t i = 1; i < branches.size(); ++i) {
      // cat needs equal sizes, so branch i must be 2^i times smaller than branches[0]; four
      // branches are scaled by 1, 2, 4 and 8.
      parts.push_back(detail::upsample(branches[i], std::int64_t{1} << i));
    }
    const at::Tensor c2 = c2_conv->forward(at::cat(parts, 1));
    if (with_mask) {
      out.c2 = c2;
      out.f2 = f2_conv->forward(at::cat({detail::upsample(c2, 2), y2}, 1));
    }
    if (with_p2) out.p2 = p2_smooth->forward(p2_lateral->forward(c2));
  }
  // p3, p4, p5 from y8, y16, y32; further branches feed only c2.
  at::Tensor* levels[] = {&out.p3, &out.p4, &out.p5};
  // Because laterals equals branches - 1, fewer than four branches leave the higher p maps
  // undefined: three branches fill only p3 and p4.
  const std::size_t steps = std::min({std::size(levels), branches.size() - 1, laterals->size()});
  for (std::size_t i = 0; i < steps; ++i) {
    *levels[i] = smooths->at<torch::nn::SequentialImpl>(i).forward(
        laterals->at<torch::nn::SequentialImpl>(i).forward(branches[i + 1]));
  }
  return out;
}

}  // namespace nemrak::models
