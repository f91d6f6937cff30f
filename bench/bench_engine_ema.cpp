// One EMA update of the full multi-task model at the default widths on the CPU, against the bare
// update of the same tensors (one mul_ and one add_ per floating-point tensor, counters copied)
// that it must stay close to: the name and shape checks of every update are its only extra work.
// Counter `tensors`: parameters and buffers of the model. Target: ModelEMA / bare <= 1.5.
#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include "nemrak/engine/ema.hpp"
#include "nemrak/models/model.hpp"

namespace {

using nemrak::models::MultiTaskModel;

MultiTaskModel full_model() {
  torch::manual_seed(0);
  return MultiTaskModel(
      nemrak::models::ModelOptions{.nc = 10, .n_tags = 4, .num_kpts = 17, .n_pline = 16});
}

std::vector<at::Tensor> state_tensors(torch::nn::Module& m) {
  std::vector<at::Tensor> out = m.parameters();
  for (const auto& b : m.buffers()) out.push_back(b);
  return out;
}

void BM_BareUpdate(benchmark::State& state) {
  MultiTaskModel model = full_model();
  auto copy = model->clone();
  const std::vector<at::Tensor> cur = state_tensors(*model);
  const std::vector<at::Tensor> avg = state_tensors(*copy);
  torch::NoGradGuard no_grad;
  const double d = 0.999;
  for (auto _ : state) {
    for (std::size_t i = 0; i < avg.size(); ++i) {
      if (avg[i].is_floating_point()) {
        avg[i].mul_(d).add_(cur[i], 1.0 - d);
      } else {
        avg[i].copy_(cur[i]);
      }
    }
  }
  state.counters["tensors"] = static_cast<double>(avg.size());
}

void BM_ModelEMAUpdate(benchmark::State& state) {
  MultiTaskModel model = full_model();
  nemrak::engine::ModelEMA ema(model.ptr());
  for (auto _ : state) ema.update(*model);
  state.counters["tensors"] = static_cast<double>(state_tensors(*model).size());
}

BENCHMARK(BM_BareUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelEMAUpdate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
