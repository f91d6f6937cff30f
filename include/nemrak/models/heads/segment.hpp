#pragma once
// ProtoNet: the per-image mask prototypes, raw (no activation), at the stride
// of its input f2. An instance's mask logits are its coefficient row times them.
#include <cstdint>

#include <torch/nn/cloneable.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>

namespace nemrak::models::heads {

struct ProtoNetOptions {
  std::int64_t c_in = 96;      // channels of the input map (the neck's c2_ch)
  std::int64_t n_protos = 32;  // prototypes M
};

class ProtoNetImpl : public torch::nn::Cloneable<ProtoNetImpl> {
 public:
  explicit ProtoNetImpl(const ProtoNetOptions& options = {});
  explicit ProtoNetImpl(std::int64_t c_in, std::int64_t n_protos = 32)
      : ProtoNetImpl(ProtoNetOptions{c_in, n_protos}) {}

  void reset() override;
  // `c2`: the neck's f2 (B, c_in, H, W) → (B, n_protos, H, W).
  at::Tensor forward(const at::Tensor& c2);

  ProtoNetOptions options;
  torch::nn::Sequential net{nullptr};
};
TORCH_MODULE(ProtoNet);

}  // namespace nemrak::models::heads
