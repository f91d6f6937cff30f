/*
 * Builds an AdamW optimizer with two parameter groups. Index 0 gets `weight_decay` and holds
 * trainable weights. Index 1 gets zero decay and holds biases plus every parameter of
 * normalisation modules. The module tree is walked once, and each shared module or parameter is
 * counted at its first sighting only.
 */
#include "nemrak/engine/optim.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

#include <torch/nn/module.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/normalization.h>
#include <torch/optim/adamw.h>

#include "nemrak/models/batchnorm.hpp"

namespace nemrak::engine {
namespace {

// The tuple pointer carries only the type list. The fold tries a dynamic_cast to each type.
template <class... Norms>
bool is_any_of(const torch::nn::Module& module, std::tuple<Norms...>*) {
  return (... || (dynamic_cast<const Norms*>(&module) != nullptr));
}

struct Groups {
  std::vector<at::Tensor> decay;
  std::vector<at::Tensor> no_decay;
  std::unordered_set<const torch::nn::Module*> seen_modules;
  std::unordered_set<const c10::TensorImpl*> seen_params;

  // Frozen parameters are left out. Since || binds tighter than ?:, a parameter goes to no_decay
  // when it is named "bias" or its module is a norm. A parameter shared by two modules joins the
  // group chosen at its first sighting.
  void walk(const torch::nn::Module& module) {
    if (!seen_modules.insert(&module).second) return;
    const bool norm = is_norm(module);
    for (const auto& item : module.named_parameters(/*recurse=*/false)) {
      const at::Tensor& p = item.value();
      if (!p.defined() || !p.requires_grad()) continue;
      if (!seen_params.insert(p.unsafeGetTensorImpl()).second) continue;
      (item.key() == "bias" || norm ? no_decay : decay).push_back(p);
    }
    for (const auto& child : module.children()) walk(*child);
  }
};

}  // namespace

bool is_norm(const torch::nn::Module& module) {
  return is_any_of(module, static_cast<NORM_TYPES*>(nullptr));
}

std::unique_ptr<torch::optim::AdamW> build_optimizer(torch::nn::Module& model, double lr0,
                                                     double weight_decay) {
  Groups groups;
  groups.walk(model);
  // Both groups get their own copy of these defaults, differing only in weight decay.
  const auto defaults = torch::optim::AdamWOptions(lr0).betas({0.9, 0.999});
  std::vector<torch::optim::OptimizerParamGroup> param_groups;
  param_groups.emplace_back(std::move(groups.decay),
                            std::make_unique<torch::optim::AdamWOptions>(
                                torch::optim::AdamWOptions(defaults).weight_decay(weight_decay)));
  param_groups.emplace_back(std::move(groups.no_decay),
                            std::make_unique<torch::optim::AdamWOptions>(
                                torch::optim::AdamWOptions(defaults).weight_decay(0.0)));
  // Both groups are always created, even when empty.
  return std::make_unique<torch::optim::AdamW>(std::move(param_groups), defaults);
}

}  // namespace nemrak::engine
