/*
 * Builds a dense detection head over several pyramid levels. Each level passes through its own two
 * conv-BN-SiLU blocks. Separate 1x1 convs then predict class logits and box values and, when
 * enabled, mask coefficients, keypoints and polyline points. Each output is flattened to (B, H·W,
 * C) and concatenated along the location axis in level order. The (H, W) of each level is recorded
 * so that callers can map rows back to cells.
 */
#include "nemrak/models/heads/detect.hpp"

#include <cmath>
#include <string>

#include <ATen/ATen.h>
#include <torch/nn/init.h>
#include <torch/nn/modules/container/sequential.h>

#include "nemrak/models/backbone.hpp"
#include "nemrak/utils/check.hpp"

namespace nemrak::models::heads {
namespace detail {

// This adds one separate 1x1 conv per level, so no weights are shared between levels.
torch::nn::ModuleList predictors(std::int64_t n_levels, std::int64_t in_ch, std::int64_t out_ch) {
  torch::nn::ModuleList list;
  for (std::int64_t l = 0; l < n_levels; ++l) {
    list->push_back(torch::nn::Conv2d(torch::nn::Conv2dOptions(in_ch, out_ch, 1)));
  }
  return list;
}

// Runs predictor `level` of `list` and flattens its map to (B, H·W, C).
at::Tensor predict(torch::nn::ModuleList& list, std::size_t level, const at::Tensor& x) {
  // The shape goes (B, C, H, W) to (B, C, H·W) to (B, H·W, C), and the rows follow the row-major
  // order of the map.
  return list->at<torch::nn::Conv2dImpl>(level).forward(x).flatten(2).transpose(1, 2);
}

}  // namespace detail

ConvBNSiLUImpl::ConvBNSiLUImpl(std::int64_t in_ch, std::int64_t out_ch)
    : in_ch(in_ch), out_ch(out_ch) {
  reset();
}

void ConvBNSiLUImpl::reset() {
  conv = register_module(
      "conv", torch::nn::Conv2d(torch::nn::Conv2dOptions(in_ch, out_ch, 3).padding(1).bias(false)));
  bn = register_module("bn", BatchNorm2d(out_ch, BN_MOMENTUM));
}

at::Tensor ConvBNSiLUImpl::forward(const at::Tensor& x) {
  at::Tensor y = bn->forward(conv->forward(x));
  return at::silu_(y);
}

DetectHeadImpl::DetectHeadImpl(std::int64_t nc, const DetectHeadOptions& options)
    : nc(nc), options(options) {
  reset();
}

void DetectHeadImpl::reset() {
  const std::int64_t c = options.in_ch;
  stems = register_module("stems", torch::nn::ModuleList());
  for (std::int64_t l = 0; l < options.n_levels; ++l) {
    stems->push_back(torch::nn::Sequential(ConvBNSiLU(c, c), ConvBNSiLU(c, c)));
  }
  cls_preds = register_module("cls_preds", detail::predictors(options.n_levels, c, nc));
  box_preds = register_module("box_preds", detail::predictors(options.n_levels, c, BOX_DIMS));
  if (options.n_coef > 0) {
    coef_preds =
        register_module("coef_preds", detail::predictors(options.n_levels, c, options.n_coef));
  }
  if (options.num_kpts > 0) {
    kpt_preds =
        register_module("kpt_preds", detail::predictors(options.n_levels, c, options.num_kpts * 3));
  }
  if (options.n_pline > 0) {
    // This gives two output channels per polyline point.
    pline_preds = register_module("pline_preds",
                                  detail::predictors(options.n_levels, c, options.n_pline * 2));
  }
  // Start every class at the prior, so that the many background anchors do not
  // swamp the first steps of the class loss.
  const double prior_bias = -std::log((1.0 - CLS_PRIOR) / CLS_PRIOR);
  // With CLS_PRIOR p, the bias is log(p/(1−p)), so the sigmoid of every initial class logit is p;
  // for example, p = 0.01 gives a bias of about −4.6. fill_ on a parameter that requires grad must
  // run with grad tracking off.
  torch::NoGradGuard no_grad;
  for (std::size_t l = 0; l < cls_preds->size(); ++l) {
    cls_preds->at<torch::nn::Conv2dImpl>(l).bias.fill_(prior_bias);
  }
}

RawOutputs DetectHeadImpl::forward(const std::vector<at::Tensor>& levels) {
  NEMRAK_CHECK(static_cast<std::int64_t>(levels.size()) == options.n_levels, ValueError,
               "expected {} levels, got {}", options.n_levels, levels.size());
  RawOutputs out;
  std::vector<at::Tensor> cls, box, coef, kpt, pline;
  for (std::size_t l = 0; l < levels.size(); ++l) {
    // feat_shapes keeps each level's (H, W) in the same order as the concatenated rows.
    out.feat_shapes.push_back({levels[l].size(2), levels[l].size(3)});
    const at::Tensor x = stems->at<torch::nn::SequentialImpl>(l).forward(levels[l]);
    cls.push_back(detail::predict(cls_preds, l, x));
    box.push_back(detail::predict(box_preds, l, x));
    // A disabled optional predictor was never registered and stays empty, so it is skipped here
    // and below.
    if (coef_preds) coef.push_back(detail::predict(coef_preds, l, x));
    if (kpt_preds) kpt.push_back(detail::predict(kpt_preds, l, x));
    if (pline_preds) pline.push_back(detail::predict(pline_preds, l, x));
  }
  // Concatenation along dim 1 puts all cells of level 0 first, then all cells of level 1, and so
  // on.
  out.cls_raw = at::cat(cls, 1);
  out.box_raw = at::cat(box, 1);
  if (coef_preds) out.coef = at::cat(coef, 1);
  if (kpt_preds) out.kpt_raw = at::cat(kpt, 1);
  if (pline_preds) out.pline_raw = at::cat(pline, 1);
  return out;
}

}  // namespace nemrak::models::heads
