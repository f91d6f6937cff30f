#pragma once
// TagHead: image-level tag logits from the four backbone branches, each
// average-pooled to one value per channel and classified together.
#include <cstdint>
#include <utility>
#include <vector>

#include <torch/nn/cloneable.h>
#include <torch/nn/modules/dropout.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/pimpl.h>

namespace nemrak::models::heads {

struct TagHeadOptions {
  std::vector<std::int64_t> in_channels{18, 36, 72, 144};  // channels of y4, y8, y16, y32
  std::int64_t n_tags = 1;
  double dropout = 0.1;  // drop probability before the linear layer
};

class TagHeadImpl : public torch::nn::Cloneable<TagHeadImpl> {
 public:
  explicit TagHeadImpl(TagHeadOptions options = {});
  explicit TagHeadImpl(std::vector<std::int64_t> in_channels, std::int64_t n_tags = 1,
                       double dropout = 0.1)
      : TagHeadImpl(TagHeadOptions{std::move(in_channels), n_tags, dropout}) {}

  void reset() override;
  // `ys`: the branch maps y4, y8, y16, y32 (B, C_i, H_i, W_i) → (B, n_tags) raw logits.
  at::Tensor forward(const std::vector<at::Tensor>& ys);

  TagHeadOptions options;
  torch::nn::Dropout drop{nullptr};
  torch::nn::Linear fc{nullptr};
};
TORCH_MODULE(TagHead);

}  // namespace nemrak::models::heads
