// The full multi-task model on the CPU at the default widths: forward
// (evaluation mode, no gradient) and forward + backward (training mode) at
// input sides 320 and 640, batch 1 and 8. Inputs are synthetic and seeded; one
// untimed pass first lets the convolution kernels set themselves up. Intra-op
// threads: libtorch's default (OMP_NUM_THREADS). Counter `params`: the model's
// parameter count.
#include <cstdint>

#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include "nemrak/models/model.hpp"

namespace {

using nemrak::models::ModelOptions;
using nemrak::models::MultiTaskModel;

// Every head present: 10 classes, 17 keypoints, 16-point polylines, 4 tags.
ModelOptions full_model() { return {.nc = 10, .n_tags = 4, .num_kpts = 17, .n_pline = 16}; }

std::int64_t parameter_count(const MultiTaskModel& model) {
  std::int64_t n = 0;
  for (const auto& p : model->parameters()) n += p.numel();
  return n;
}

at::Tensor total_of(const nemrak::models::RawOutputs& out) {
  at::Tensor total = at::zeros({});
  out.for_each_tensor([&](std::string_view, const at::Tensor& t) {
    if (t.defined()) total = total + t.to(at::kFloat).mean();
  });
  return total;
}

void BM_Forward(benchmark::State& state) {
  torch::manual_seed(0);
  MultiTaskModel model(full_model());
  model->eval();
  const at::Tensor img = torch::randn({state.range(1), 3, state.range(0), state.range(0)});
  torch::NoGradGuard no_grad;
  model(img);
  for (auto _ : state) benchmark::DoNotOptimize(model(img).cls_raw.data_ptr());
  state.counters["params"] = static_cast<double>(parameter_count(model));
}

void BM_ForwardBackward(benchmark::State& state) {
  torch::manual_seed(0);
  MultiTaskModel model(full_model());
  model->train();
  const at::Tensor img = torch::randn({state.range(1), 3, state.range(0), state.range(0)});
  const auto step = [&] {
    model->zero_grad(true);
    total_of(model(img)).backward();
  };
  step();
  for (auto _ : state) step();
  state.counters["params"] = static_cast<double>(parameter_count(model));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"side", "batch"})->Unit(benchmark::kMillisecond)->UseRealTime();
  for (const std::int64_t side : {320, 640}) {
    for (const std::int64_t batch : {1, 8}) b->Args({side, batch});
  }
}

}  // namespace

BENCHMARK(BM_Forward)->Apply(sizes);
BENCHMARK(BM_ForwardBackward)->Apply(sizes);

BENCHMARK_MAIN();
