#include "nemrak/models/heads/classify.hpp"

#include <numeric>
#include <utility>

#include <ATen/ATen.h>

namespace nemrak::models::heads {

TagHeadImpl::TagHeadImpl(std::vector<std::int64_t> in_channels, std::int64_t n_tags, double dropout)
    : in_channels(std::move(in_channels)), n_tags(n_tags), dropout(dropout) {
  reset();
}

void TagHeadImpl::reset() {
  const std::int64_t total =
      std::accumulate(in_channels.begin(), in_channels.end(), std::int64_t{0});
  drop = register_module("drop", torch::nn::Dropout(torch::nn::DropoutOptions(dropout)));
  fc = register_module("fc", torch::nn::Linear(total, n_tags));
}

at::Tensor TagHeadImpl::forward(const std::vector<at::Tensor>& ys) {
  std::vector<at::Tensor> pooled;
  pooled.reserve(ys.size());
  for (const at::Tensor& y : ys) pooled.push_back(at::adaptive_avg_pool2d(y, {1, 1}).flatten(1));
  return fc->forward(drop->forward(at::cat(pooled, 1)));
}

}  // namespace nemrak::models::heads
