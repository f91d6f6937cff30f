#pragma once
// Loss scaling for float16 training: keeps small gradients representable and skips the
// optimiser steps whose gradients overflowed.
//
// One optimiser step with it:
//   scaler.scale(loss).backward();   // gradients carry the scale
//   scaler.unscale_(optimizer);      // optional, before clipping; finds inf / NaN
//   scaler.step(optimizer);          // steps unless a gradient was not finite
//   scaler.update();                 // backs off after a skip, grows after a run of good steps
#include <cstdint>
#include <optional>
#include <unordered_map>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

namespace torch::optim {
class Optimizer;
}

namespace nemrak::engine {

struct GradScalerOptions {
  double init_scale = 65536.0;
  double growth_factor = 2.0;           // applied after growth_interval finite steps in a row
  double backoff_factor = 0.5;          // applied after a step with inf / NaN gradients
  std::int64_t growth_interval = 2000;  // finite steps before the scale grows
};

class GradScaler {
 public:
  // Enabled exactly for float16 autocast on a CUDA device: bfloat16 and float32 gradients do not
  // underflow, and there is no float16 autocast elsewhere.
  GradScaler(const c10::Device& device, std::optional<c10::ScalarType> amp_dtype,
             double init_scale = 65536.0);
  // Enabled as told, on any device. ValueError for a non-positive scale or interval, a growth
  // factor not above 1 or a backoff factor outside (0, 1).
  explicit GradScaler(bool enabled, const GradScalerOptions& options = {});

  bool is_enabled() const { return enabled_; }
  // The current scale; 1.0 when disabled.
  double get_scale() const { return enabled_ ? scale_ : 1.0; }

  // `loss` times the scale; `loss` itself when disabled.
  at::Tensor scale(const at::Tensor& loss) const;
  // Divides the gradients of the optimiser's parameters by the scale and records whether any is
  // inf or NaN. At most once per optimiser between two update() calls, and before its step().
  void unscale_(torch::optim::Optimizer& optimizer);
  // Steps the optimiser unless unscaling found inf / NaN (unscaling first when not done yet);
  // true when it stepped. Always steps when disabled.
  bool step(torch::optim::Optimizer& optimizer);
  // Adjusts the scale from this iteration's checks and starts the next iteration. ValueError
  // when enabled and no optimiser was unscaled or stepped since the last update.
  void update();

  // Checkpoint state; nullopt when disabled.
  struct State {
    double scale;
    double growth_factor;
    double backoff_factor;
    std::int64_t growth_interval;
    std::int64_t growth_tracker;  // finite steps since the scale last changed
  };
  std::optional<State> state() const;
  // Ignored when disabled. ValueError when enabled and `state` is nullopt (saved from a disabled
  // scaler) or holds values the constructor would refuse.
  void load_state(const std::optional<State>& state);

 private:
  enum class Stage { ready, unscaled, stepped };
  struct Tracked {
    Stage stage = Stage::ready;
    bool found_inf = false;
  };

  bool enabled_;
  double scale_;
  double growth_factor_;
  double backoff_factor_;
  std::int64_t growth_interval_;
  std::int64_t growth_tracker_ = 0;
  std::unordered_map<const torch::optim::Optimizer*, Tracked> tracked_;  // this iteration
};

}  // namespace nemrak::engine
