#include "nemrak/models/batchnorm.hpp"

#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/nn/functional/batchnorm.h>
#include <torch/nn/init.h>

#include "nemrak/models/sync_group.hpp"
#include "nemrak/utils/check.hpp"

namespace nemrak::models {

namespace {

void sum_over_group(c10d::ProcessGroup& group, at::Tensor& t) {
  std::vector<at::Tensor> box{t};
  group.allreduce(box)->wait();
}

// Sum over all processes whose backward pass is the same sum of the incoming
// gradients: every process's loss depends on the shared statistics, so each
// process's input receives the gradient of the total loss.
struct GroupSum : torch::autograd::Function<GroupSum> {
  static at::Tensor forward(torch::autograd::AutogradContext* /*ctx*/, const at::Tensor& local) {
    at::Tensor total = local.contiguous().clone();
    sum_over_group(*sync_group(), total);
    return total;
  }
  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* /*ctx*/,
                                                 torch::autograd::variable_list grads) {
    at::Tensor g = grads[0].contiguous().clone();
    sum_over_group(*sync_group(), g);
    return {g};
  }
};

}  // namespace

BatchNorm2dImpl::BatchNorm2dImpl(const BatchNorm2dOptions& options) : options(options) { reset(); }

void BatchNorm2dImpl::reset() {
  const std::int64_t num_features = options.num_features;
  weight = register_parameter("weight", at::ones({num_features}));
  bias = register_parameter("bias", at::zeros({num_features}));
  running_mean = register_buffer("running_mean", at::zeros({num_features}));
  running_var = register_buffer("running_var", at::ones({num_features}));
  num_batches_tracked = register_buffer("num_batches_tracked", at::zeros({}, at::kLong));
}

at::Tensor BatchNorm2dImpl::forward(const at::Tensor& x) {
  NEMRAK_CHECK(x.dim() == 4, ValueError, "expected 4D input (got {}D input)", x.dim());
  if (is_training()) num_batches_tracked.add_(1);
  if (is_training() && sync) {
    auto group = sync_group();
    if (group && group->getSize() > 1) return synchronised_forward(x);
  }
  namespace F = torch::nn::functional;
  return F::batch_norm(x, running_mean, running_var,
                       F::BatchNormFuncOptions()
                           .weight(weight)
                           .bias(bias)
                           .training(is_training())
                           .momentum(options.momentum)
                           .eps(options.eps));
}

at::Tensor BatchNorm2dImpl::synchronised_forward(const at::Tensor& x) {
  const auto [num_features, momentum, eps] = options;
  // Statistics in float32 at least, whatever the autocast type of `x`.
  NEMRAK_CHECK(x.size(1) == num_features, ValueError, "expected {} channels (got {} channels)",
               num_features, x.size(1));
  // Statistics in float32 at least, whatever the autocast type of `x`.
  const at::ScalarType acc = at::promote_types(x.scalar_type(), at::kFloat);
  const at::Tensor xs = x.to(acc);
  // Moments about the running mean, which every process holds alike: close to
  // the batch mean, it keeps E[d^2] - E[d]^2 clear of cancellation.
  const at::Tensor shift = running_mean.detach().to(acc).view({1, -1, 1, 1});
  const at::Tensor d = xs - shift;
  const std::vector<std::int64_t> dims{0, 2, 3};
  // Per-channel sums of all processes, and their element count in the same
  // message (one collective per layer; the count carries no gradient).
  const at::Tensor count =
      at::full({1}, static_cast<double>(x.size(0) * x.size(2) * x.size(3)), xs.options());
  const at::Tensor total = GroupSum::apply(at::cat({d.sum(dims), d.square().sum(dims), count}));
  const double n = total[2 * num_features].item<double>();
  NEMRAK_CHECK(n > 1, ValueError,
               "Expected more than 1 value per channel when training, got {} over {} processes",
               static_cast<std::int64_t>(n), sync_group()->getSize());
  const at::Tensor mean_d = total.narrow(0, 0, num_features) / n;
  const at::Tensor var = (total.narrow(0, num_features, num_features) / n - mean_d.square())
                             .clamp_min(0);  // rounding may take it just below 0
  const at::Tensor mean = mean_d + shift.view({-1});
  {
    at::NoGradGuard no_grad;
    running_mean.mul_(1 - momentum).add_(mean.detach().to(running_mean.scalar_type()), momentum);
    running_var.mul_(1 - momentum)
        .add_((var.detach() * (n / (n - 1))).to(running_var.scalar_type()), momentum);
  }
  const at::Tensor scale = weight.to(acc) * (var + eps).rsqrt();
  return ((xs - mean.view({1, -1, 1, 1})) * scale.view({1, -1, 1, 1}) +
          bias.to(acc).view({1, -1, 1, 1}))
      .to(x.scalar_type());
}

void BatchNorm2dImpl::pretty_print(std::ostream& stream) const {
  stream << "nemrak::models::BatchNorm2d(" << options.num_features << ", eps=" << options.eps
         << ", momentum=" << options.momentum << ", sync=" << (sync ? "true" : "false") << ")";
}

}  // namespace nemrak::models
