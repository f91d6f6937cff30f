/*
 * Maintains an exponential moving average of a MultiTaskNet in a cloned copy that stays in eval
 * mode with gradients off. update() pairs the copy's parameters and buffers with the live model's
 * in state-dict order, checking names and shapes. It blends floating-point tensors with a decay
 * that ramps up with the update count and copies the other tensors over. state() and load_state()
 * save and restore the averaged tensors together with that count.
 */
#include "nemrak/engine/ema.hpp"

#include <cmath>
#include <unordered_set>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <torch/nn/module.h>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/tensor_check.hpp"

namespace nemrak::engine {
namespace {

using Entries = std::vector<std::pair<std::string, at::Tensor>>;

// Adds only the module's direct parameters, then its direct buffers, skipping undefined ones.
// Descendants are added by the caller.
void append_own(const torch::nn::Module& m, const std::string& prefix, Entries& out) {
  for (const auto& p : m.named_parameters(/*recurse=*/false)) {
    if (p.value().defined()) out.emplace_back(prefix + p.key(), p.value());
  }
  for (const auto& b : m.named_buffers(/*recurse=*/false)) {
    if (b.value().defined()) out.emplace_back(prefix + b.key(), b.value());
  }
}

// Parameters and buffers in state-dict order. The module itself is walked apart from its
// descendants because listing it as its own member needs shared ownership.
Entries state_entries(const torch::nn::Module& model) {
  Entries out;
  append_own(model, "", out);
  // Descendants come with dotted paths, such as "backbone.0", which become the prefix
  // "backbone.0." for their member names.
  for (const auto& child : model.named_modules("", /*include_self=*/false)) {
    append_own(*child.value(), child.key() + ".", out);
  }
  return out;
}

}  // namespace

ModelEMA::ModelEMA(const std::shared_ptr<models::MultiTaskNet>& model, double decay, double tau)
    : decay(decay), tau(tau) {
  NEMRAK_CHECK(model != nullptr, ValueError, "ModelEMA needs a model");
  NEMRAK_CHECK(decay >= 0.0 && decay <= 1.0, ValueError, "EMA decay must lie in [0, 1], got {}",
               utils::repr_float(decay));
  NEMRAK_CHECK(tau > 0.0, ValueError, "EMA tau must be positive, got {}", utils::repr_float(tau));
  // clone() returns the base Module type, so the copy is cast back. Afterwards the average shares
  // no storage with `model`.
  ema = std::dynamic_pointer_cast<models::MultiTaskNet>(model->clone());
  NEMRAK_CHECK(ema != nullptr, TypeError, "the copy of the model is no MultiTaskNet");
  ema->eval();
  for (auto& p : ema->parameters()) p.requires_grad_(false);
}

// Effective decay after n updates. With decay 0.9999 and tau 2000, n=1 gives about 0.0005, so
// early updates nearly copy the model, and d approaches 0.9999 as n grows.
double ModelEMA::decay_at(std::int64_t n) const {
  return decay * (1.0 - std::exp(-static_cast<double>(n) / tau));
}

void ModelEMA::update(const models::MultiTaskNet& model) {
  const Entries mine = state_entries(*ema);
  const Entries theirs = state_entries(model);
  // Both nets must list the same count of tensors, with equal names and shapes at each position.
  NEMRAK_CHECK(mine.size() == theirs.size(), ValueError,
               "EMA update: the model has {} parameters and buffers, the average {}", theirs.size(),
               mine.size());
  std::vector<at::Tensor> avg, cur;
  avg.reserve(mine.size());
  cur.reserve(mine.size());
  at::NoGradGuard no_grad;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    const auto& [name, e] = mine[i];
    const at::Tensor& m = theirs[i].second;
    NEMRAK_CHECK(theirs[i].first == name, ValueError, "EMA update: expected {}, got {}", name,
                 theirs[i].first);
    NEMRAK_CHECK(m.sizes() == e.sizes(), ValueError, "EMA update: {} has shape {}, expected {}",
                 name, utils::shape_of(m), utils::shape_of(e));
    // Integer tensors, such as counters, cannot be averaged and are copied straight over.
    if (e.is_floating_point()) {
      avg.push_back(e);
      cur.push_back(m.detach());
    } else {
      e.copy_(m);
    }
  }
  // updates+1 makes the first update use n=1. The two foreach calls give avg = d·avg + (1−d)·cur.
  // For example, with d=0.5, avg 2 and cur 4 give 3.
  const double d = decay_at(updates + 1);
  at::_foreach_mul_(avg, d);
  at::_foreach_add_(avg, cur, 1.0 - d);
  ++updates;
}

ModelEMA::State ModelEMA::state() const {
  State s;
  s.updates = updates;
  // Detached clones, so later updates do not alter a saved state.
  for (const auto& [name, t] : state_entries(*ema)) s.tensors.insert(name, t.detach().clone());
  return s;
}

// Needs every averaged tensor present under its name with an equal shape. Extra names are refused
// too.
void ModelEMA::load_state(const State& state) {
  NEMRAK_CHECK(state.updates >= 0, ValueError, "EMA updates must not be negative, got {}",
               state.updates);
  const Entries mine = state_entries(*ema);
  // Everything is checked before the first copy, so a refused state changes nothing.
  for (const auto& [name, t] : mine) {
    const at::Tensor* saved = state.tensors.find(name);
    if (saved == nullptr) throw KeyError(name);
    NEMRAK_CHECK(saved->sizes() == t.sizes(), ValueError, "EMA state: {} has shape {}, expected {}",
                 name, utils::shape_of(*saved), utils::shape_of(t));
  }
  // Keys are unique and every own name was found above, so equal counts already rule out any extra
  // key.
  if (state.tensors.size() != mine.size()) {
    std::unordered_set<std::string> known;
    for (const auto& entry : mine) known.insert(entry.first);
    for (const auto& item : state.tensors) {
      NEMRAK_CHECK(known.count(item.key()), ValueError, "EMA state: unexpected tensor {}",
                   item.key());
    }
  }
  at::NoGradGuard no_grad;
  for (const auto& [name, t] : mine) t.copy_(state.tensors[name]);
  updates = state.updates;
}

}  // namespace nemrak::engine
