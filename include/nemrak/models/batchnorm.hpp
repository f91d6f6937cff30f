#pragma once
// Batch normalisation over (N, C, H, W) maps, used by every block of the model,
// with torch's parameter and buffer names (weight, bias, running_mean,
// running_var, num_batches_tracked) so that saved states match torch's.
#include <cstdint>
#include <ostream>

#include <torch/nn/cloneable.h>
#include <torch/nn/pimpl.h>

namespace nemrak::models {

struct BatchNorm2dOptions {
  std::int64_t num_features = 0;
  double momentum = 0.1;  // weight of the current batch in the running statistics
  double eps = 1e-5;
};

class BatchNorm2dImpl : public torch::nn::Cloneable<BatchNorm2dImpl> {
 public:
  explicit BatchNorm2dImpl(const BatchNorm2dOptions& options);
  explicit BatchNorm2dImpl(std::int64_t num_features, double momentum = 0.1, double eps = 1e-5)
      : BatchNorm2dImpl(BatchNorm2dOptions{num_features, momentum, eps}) {}

  void reset() override;
  at::Tensor forward(const at::Tensor& x);
  void pretty_print(std::ostream& stream) const override;

  BatchNorm2dOptions options;
  // Synchronise the batch statistics over the training process group
  // (models::sync_group()) in training mode: the layer then normalises with the
  // mean and variance of the batch of all processes together, and gradients
  // flow back through that reduction. A switch rather than a module swap, so the
  // trainer can turn it on inside any container. Without a group, or with one
  // process, the layer works on the local batch. Every process must run the
  // same synchronised layers in the same order, since each is a collective.
  bool sync = false;

  at::Tensor weight;
  at::Tensor bias;
  at::Tensor running_mean;
  at::Tensor running_var;
  at::Tensor num_batches_tracked;

 private:
  at::Tensor synchronised_forward(const at::Tensor& x);
};
TORCH_MODULE(BatchNorm2d);

}  // namespace nemrak::models
