#pragma once
// The one optimiser of a training run: AdamW over a decayed and an undecayed parameter group.
#include <memory>
#include <tuple>

namespace torch::nn {
class Module;
class BatchNorm1dImpl;
class BatchNorm2dImpl;
class BatchNorm3dImpl;
class GroupNormImpl;
class LayerNormImpl;
}  // namespace torch::nn
namespace torch::optim {
class AdamW;
}  // namespace torch::optim
namespace nemrak::models {
class BatchNorm2dImpl;
}  // namespace nemrak::models

namespace nemrak::engine {

// Normalisation layers whose parameters never take weight decay, matched as instances (subclasses
// count): the batch norms (torch's and ours, synchronised or not), group norm, layer norm.
// Other kinds (instance norm) are not exempt.
using NORM_TYPES =
    std::tuple<torch::nn::BatchNorm1dImpl, torch::nn::BatchNorm2dImpl, torch::nn::BatchNorm3dImpl,
               models::BatchNorm2dImpl, torch::nn::GroupNormImpl, torch::nn::LayerNormImpl>;

// True when `module` is an instance of one of NORM_TYPES.
bool is_norm(const torch::nn::Module& module);

// AdamW (lr = lr0, betas (0.9, 0.999), other settings at libtorch's defaults) over two groups:
//   [0] weight_decay = `weight_decay`: every trainable parameter not exempt;
//   [1] weight_decay = 0.0: parameters whose own name is "bias", and those of NORM_TYPES layers.
// Modules are walked in pre-order (the model first, children in registration order), each
// module's own parameters in registration order; a module or parameter reachable twice counts
// once, where first met. Frozen parameters (requires_grad false) are left out. The group order
// is part of the optimiser's saved state.
std::unique_ptr<torch::optim::AdamW> build_optimizer(torch::nn::Module& model, double lr0,
                                                     double weight_decay);

}  // namespace nemrak::engine
