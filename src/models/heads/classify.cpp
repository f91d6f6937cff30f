/*
 * Predicts tag logits from several feature maps: each map is pooled to one vector per image, and
 * the vectors are concatenated, passed through dropout and then through one linear layer.
 */
#include "nemrak/models/heads/classify.hpp"

#include <numeric>
#include <utility>

#include <ATen/ATen.h>

namespace nemrak::models::heads {

TagHeadImpl::TagHeadImpl(TagHeadOptions options) : options(std::move(options)) { reset(); }

void TagHeadImpl::reset() {
  const auto& in = options.in_channels;
  // The linear layer's input width is the sum of in_channels, so forward needs maps with exactly
  // these channel counts.
  const std::int64_t total = std::accumulate(in.begin(), in.end(), std::int64_t{0});
  drop = register_module("drop", torch::nn::Dropout(torch::nn::DropoutOptions(options.dropout)));
  fc = register_module("fc", torch::nn::Linear(total, options.n_tags));
}

at::Tensor TagHeadImpl::forward(const std::vector<at::Tensor>& ys) {
  std::vector<at::Tensor> pooled;
  pooled.reserve(ys.size());
  for (const at::Tensor& y : ys) pooled.push_back(at::adaptive_avg_pool2d(y, {1, 1}).flatten(1));
  return fc->forward(drop->forward(at::cat(pooled, 1)));
}

}  // namespace nemrak::models::heads
