#pragma once
// ProtoNet: the per-image mask prototypes, raw (no activation), at the stride
// of its input f2. An instance's mask logits are its coefficient row times them.
#include <cstdint>

#include <torch/nn/cloneable.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>

namespace nemrak::models::heads {

class ProtoNetImpl : public torch::nn::Cloneable<ProtoNetImpl> {
 public:
  explicit ProtoNetImpl(std::int64_t c_in = 96, std::int64_t n_protos = 32);

  void reset() override;
  // `c2`: the neck's f2 (B, c_in, H, W) → (B, n_protos, H, W).
  at::Tensor forward(const at::Tensor& c2);

  std::int64_t c_in;
  std::int64_t n_protos;
  torch::nn::Sequential net{nullptr};
};
TORCH_MODULE(ProtoNet);

}  // namespace nemrak::models::heads
