/*
 * Dynamic loss scaling for mixed precision. The expected order per iteration is scale(loss) and
 * backward, an optional unscale_, then step and update. tracked_ records each optimizer's stage,
 * ready then unscaled then stepped, along with whether its gradients held inf or NaN. update()
 * consumes all stages and adjusts the scale: it multiplies by backoff_factor on any overflow and
 * by growth_factor after growth_interval clean updates. When disabled, every method passes
 * through.
 */
#include "nemrak/engine/scaler.hpp"

#include <cmath>
#include <map>
#include <vector>

#include <ATen/ATen.h>
#include <torch/optim/optimizer.h>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/pyfmt.hpp"

namespace nemrak::engine {
namespace {

// Shared by the constructor and load_state, so a restored state obeys the same limits.
void check_settings(double scale, double growth_factor, double backoff_factor,
                    std::int64_t growth_interval) {
  NEMRAK_CHECK(std::isfinite(scale) && scale > 0.0, ValueError,
               "the loss scale must be positive and finite, got {}", utils::repr_float(scale));
  NEMRAK_CHECK(growth_factor > 1.0 && std::isfinite(growth_factor), ValueError,
               "the growth factor must be above 1.0, got {}", utils::repr_float(growth_factor));
  NEMRAK_CHECK(backoff_factor > 0.0 && backoff_factor < 1.0, ValueError,
               "the backoff factor must lie in (0, 1), got {}", utils::repr_float(backoff_factor));
  NEMRAK_CHECK(growth_interval > 0, ValueError, "growth_interval must be positive, got {}",
               growth_interval);
}

}  // namespace

// Scaling is enabled only for CUDA with float16. CPU or bfloat16 yields a disabled scaler.
GradScaler::GradScaler(const c10::Device& device, std::optional<c10::ScalarType> amp_dtype,
                       double init_scale)
    : GradScaler(device.is_cuda() && amp_dtype == at::kHalf,
                 GradScalerOptions{.init_scale = init_scale}) {}

GradScaler::GradScaler(bool enabled, const GradScalerOptions& options)
    : enabled_(enabled),
      scale_(options.init_scale),
      growth_factor_(options.growth_factor),
      backoff_factor_(options.backoff_factor),
      growth_interval_(options.growth_interval) {
  check_settings(scale_, growth_factor_, backoff_factor_, growth_interval_);
}

at::Tensor GradScaler::scale(const at::Tensor& loss) const {
  if (!enabled_) return loss;
  return loss * scale_;
}

void GradScaler::unscale_(torch::optim::Optimizer& optimizer) {
  if (!enabled_) return;
  // operator[] creates a fresh ready entry the first time an optimizer is seen.
  Tracked& tracked = tracked_[&optimizer];
  NEMRAK_CHECK(tracked.stage != Stage::unscaled, ValueError,
               "unscale_() has already been called on this optimizer since the last update()");
  NEMRAK_CHECK(tracked.stage != Stage::stepped, ValueError,
               "unscale_() is being called after step()");

  std::vector<at::Tensor> grads;
  for (auto& group : optimizer.param_groups()) {
    for (auto& p : group.params()) {
      if (p.grad().defined()) grads.push_back(p.grad());
    }
  }
  // The stage is set before the empty check, so an optimizer without gradients still counts as
  // checked, with no overflow.
  tracked.stage = Stage::unscaled;
  tracked.found_inf = false;
  if (grads.empty()) return;
  at::NoGradGuard no_grad;
  // Gradients are multiplied by the reciprocal: a scale of 65536 multiplies each by 1/65536.
  at::_foreach_mul_(grads, 1.0 / scale_);
  // The check runs on the unscaled values, so a scale below 1 that overflows is caught too. One
  // flag per gradient, reduced per device: a single host sync per device instead of per tensor.
  std::map<std::pair<int, int>, std::vector<at::Tensor>> flags;
  for (const at::Tensor& g : grads) {
    const c10::Device d = g.device();
    // Flags are keyed by device type and index.
    flags[{static_cast<int>(d.type()), d.index()}].push_back(g.isfinite().logical_not().any());
  }
  bool found = false;
  // The || short-circuits, so once an overflow is found the remaining devices are not synced.
  for (const auto& entry : flags) found = found || at::stack(entry.second).any().item<bool>();
  tracked.found_inf = found;
}

bool GradScaler::step(torch::optim::Optimizer& optimizer) {
  if (!enabled_) {
    optimizer.step();
    return true;
  }
  NEMRAK_CHECK(tracked_[&optimizer].stage != Stage::stepped, ValueError,
               "step() has already been called since the last update()");
  // A step with no prior unscale_ unscales implicitly.
  if (tracked_[&optimizer].stage == Stage::ready) unscale_(optimizer);
  Tracked& tracked = tracked_[&optimizer];
  tracked.stage = Stage::stepped;
  // On overflow the optimizer step is skipped, but the stage still becomes stepped.
  if (tracked.found_inf) return false;
  optimizer.step();
  return true;
}

void GradScaler::update() {
  if (!enabled_) return;
  NEMRAK_CHECK(!tracked_.empty(), ValueError,
               "no inf checks were recorded before update(): unscale_() or step() first");
  bool found = false;
  for (const auto& entry : tracked_) found = found || entry.second.found_inf;
  tracked_.clear();
  if (found) {
    scale_ *= backoff_factor_;
    growth_tracker_ = 0;
    return;
  }
  // With growth_interval 2000, the 2000th consecutive clean update grows the scale. A growth that
  // would reach infinity keeps the old scale but still resets the count.
  if (++growth_tracker_ < growth_interval_) return;
  const double grown = scale_ * growth_factor_;
  if (std::isfinite(grown)) scale_ = grown;
  growth_tracker_ = 0;
}

// A disabled scaler saves nothing. An enabled one refuses to load that empty state.
std::optional<GradScaler::State> GradScaler::state() const {
  if (!enabled_) return std::nullopt;
  return State{scale_, growth_factor_, backoff_factor_, growth_interval_, growth_tracker_};
}

void GradScaler::load_state(const std::optional<State>& state) {
  if (!enabled_) return;
  NEMRAK_CHECK(state.has_value(), ValueError,
               "the saved gradient-scaler state is empty: it comes from a disabled scaler");
  check_settings(state->scale, state->growth_factor, state->backoff_factor, state->growth_interval);
  NEMRAK_CHECK(state->growth_tracker >= 0, ValueError,
               "growth_tracker must not be negative, got {}", state->growth_tracker);
  scale_ = state->scale;
  growth_factor_ = state->growth_factor;
  backoff_factor_ = state->backoff_factor;
  growth_interval_ = state->growth_interval;
  growth_tracker_ = state->growth_tracker;
  // Pending per-optimizer stages are dropped, so the next iteration starts ready.
  tracked_.clear();
}

}  // namespace nemrak::engine
