#pragma once
// Exponential moving average of a model's weights: the model that is validated and saved.
#include <cstdint>
#include <memory>
#include <string>

#include <ATen/core/Tensor.h>
#include <torch/ordered_dict.h>

#include "nemrak/models/model.hpp"

namespace nemrak::engine {

class ModelEMA {
 public:
  // `ema` becomes a deep copy of `model` (clone(), on the model's device) in eval mode with
  // gradients off. TypeError when the copy is not a MultiTaskNet.
  explicit ModelEMA(const std::shared_ptr<models::MultiTaskNet>& model, double decay = 0.9999,
                    double tau = 2000.0);

  // Folds the current weights of `model` (same architecture as `ema`) into the average:
  //   e <- d * e + (1 - d) * m   for every floating-point parameter and buffer,
  //   e <- m                     for the others (batch counters),
  // with d = decay_at(updates + 1); then `updates` += 1. ValueError when the names or shapes
  // of the two models differ.
  void update(const models::MultiTaskNet& model);

  // The ramped decay of the n-th update, decay * (1 - exp(-n / tau)): early averages follow the
  // fast-changing weights of a freshly initialised network closely.
  double decay_at(std::int64_t n) const;

  // Checkpoint state: the averaged model's parameters and buffers by state-dict name (each
  // module's own parameters, then its own buffers, modules in pre-order), and `updates`.
  struct State {
    torch::OrderedDict<std::string, at::Tensor> tensors;
    std::int64_t updates = 0;
  };
  State state() const;  // tensors are copies, detached from the averaged model
  // Restores a saved state. KeyError naming a missing tensor, ValueError for an unexpected
  // name, a shape mismatch or a negative `updates`.
  void load_state(const State& state);

  std::shared_ptr<models::MultiTaskNet> ema;  // the averaged model
  double decay;
  double tau;
  std::int64_t updates = 0;  // updates so far
};

}  // namespace nemrak::engine
