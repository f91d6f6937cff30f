#include "nemrak/models/batchnorm.hpp"

#include <string>

#include <torch/nn/functional/batchnorm.h>
#include <torch/nn/init.h>

#include "nemrak/utils/errors.hpp"

namespace nemrak::models {

BatchNorm2dImpl::BatchNorm2dImpl(std::int64_t num_features, double momentum, double eps)
    : num_features(num_features), momentum(momentum), eps(eps) {
  reset();
}

void BatchNorm2dImpl::reset() {
  weight = register_parameter("weight", at::ones({num_features}));
  bias = register_parameter("bias", at::zeros({num_features}));
  running_mean = register_buffer("running_mean", at::zeros({num_features}));
  running_var = register_buffer("running_var", at::ones({num_features}));
  num_batches_tracked = register_buffer("num_batches_tracked", at::zeros({}, at::kLong));
}

at::Tensor BatchNorm2dImpl::forward(const at::Tensor& x) {
  if (x.dim() != 4) {
    throw ValueError("expected 4D input (got " + std::to_string(x.dim()) + "D input)");
  }
  if (is_training()) num_batches_tracked.add_(1);
  namespace F = torch::nn::functional;
  return F::batch_norm(x, running_mean, running_var,
                       F::BatchNormFuncOptions()
                           .weight(weight)
                           .bias(bias)
                           .training(is_training())
                           .momentum(momentum)
                           .eps(eps));
}

void BatchNorm2dImpl::pretty_print(std::ostream& stream) const {
  stream << "nemrak::models::BatchNorm2d(" << num_features << ", eps=" << eps
         << ", momentum=" << momentum << ", sync=" << (sync ? "true" : "false") << ")";
}

}  // namespace nemrak::models
