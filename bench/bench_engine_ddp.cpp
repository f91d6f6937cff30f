// One optimiser step (forward, backward, AdamW step) of the model at its
// default widths on 320 x 320 inputs, two images per process, on the CPU with
// one intra-op thread per process:
// - OneProcess: the plain step, no process group (the baseline);
// - TwoProcesses/<mode>: the same step in each of two processes on loopback,
//   mode 0 with every collective (synchronised batch norm and the gradient
//   all-reduce), mode 1 without batch-norm synchronisation, mode 2 without any
//   collective (every step under no_sync()). The differences give the share of
//   the step spent in the all-reduce (1 - 2) and in batch-norm synchronisation
//   (0 - 1). Counter `buckets`: number of gradient buckets of 25 MiB at most;
//   `bucket_mib`: the largest.
// The two-process runs re-execute this program as its ranks.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include "nemrak/engine/ddp.hpp"
#include "nemrak/engine/distributed.hpp"
#include "nemrak/engine/launch.hpp"
#include "nemrak/models/batchnorm.hpp"
#include "nemrak/models/model.hpp"

namespace {

using nemrak::models::MultiTaskModel;

constexpr std::int64_t SIDE = 320;
constexpr std::int64_t PER_PROCESS = 2;
constexpr int TIMED_STEPS = 4;

MultiTaskModel make_model() {
  torch::manual_seed(0);
  return MultiTaskModel(nemrak::models::ModelOptions{.nc = 10});
}

at::Tensor total_of(const nemrak::models::RawOutputs& out) {
  at::Tensor total = at::zeros({});
  out.for_each_tensor([&](std::string_view, const at::Tensor& t) {
    if (t.defined()) total = total + t.to(at::kFloat).square().mean();
  });
  return total;
}

void set_sync_bn(MultiTaskModel& model, bool on) {
  for (const auto& m : model->modules()) {
    if (auto* bn = dynamic_cast<nemrak::models::BatchNorm2dImpl*>(m.get())) bn->sync = on;
  }
}

// One rank of a two-process run: writes the mean step time in seconds and the
// bucket figures to <dir>/rank<r>.
int run_rank(const std::filesystem::path& dir, int mode) {
  at::set_num_threads(1);
  nemrak::engine::init_process_group();
  MultiTaskModel model = make_model();
  model->train();
  set_sync_bn(model, mode == 0);
  nemrak::engine::DistributedDataParallel ddp(model.ptr());
  torch::optim::AdamW opt(model->parameters(), torch::optim::AdamWOptions(1e-4));
  const at::Tensor img = torch::randn({PER_PROCESS, 3, SIDE, SIDE});
  const auto step = [&] {
    model->zero_grad(true);
    if (mode == 2) {
      auto guard = ddp.no_sync();
      total_of(model->forward(img)).backward();
    } else {
      total_of(model->forward(img)).backward();
    }
    opt.step();
  };
  step();
  nemrak::engine::broadcast_float(0);  // start the clocks together
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < TIMED_STEPS; ++i) step();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / TIMED_STEPS;
  std::int64_t largest = 0;
  for (auto b : ddp.bucket_bytes()) largest = std::max(largest, b);
  std::ofstream(dir / ("rank" + std::to_string(nemrak::engine::rank())))
      << seconds << ' ' << ddp.bucket_bytes().size() << ' ' << largest;
  nemrak::engine::destroy_process_group();
  return 0;
}

void BM_OneProcess(benchmark::State& state) {
  at::set_num_threads(1);
  MultiTaskModel model = make_model();
  model->train();
  torch::optim::AdamW opt(model->parameters(), torch::optim::AdamWOptions(1e-4));
  const at::Tensor img = torch::randn({PER_PROCESS, 3, SIDE, SIDE});
  const auto step = [&] {
    model->zero_grad(true);
    total_of(model->forward(img)).backward();
    opt.step();
  };
  step();
  for (auto _ : state) step();
}

void BM_TwoProcesses(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("nemrak-bench-ddp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (auto _ : state) {
    ::setenv("NEMRAK_BENCH_RANK_DIR", dir.c_str(), 1);
    ::setenv("NEMRAK_BENCH_MODE", std::to_string(state.range(0)).c_str(), 1);
    nemrak::engine::LaunchOptions options;
    options.nproc = 2;
    auto result = nemrak::engine::launch({self}, options);
    if (result.exit_code != 0) {
      state.SkipWithError(result.message.c_str());
      break;
    }
    double seconds = 0, buckets = 0, largest = 0;
    for (int r = 0; r < 2; ++r) {
      double s = 0;
      std::ifstream(dir / ("rank" + std::to_string(r))) >> s >> buckets >> largest;
      seconds = std::max(seconds, s);
    }
    state.SetIterationTime(seconds);
    state.counters["buckets"] = buckets;
    state.counters["bucket_mib"] = largest / (1024.0 * 1024.0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_OneProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(TIMED_STEPS);
BENCHMARK(BM_TwoProcesses)
    ->ArgName("mode")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("NEMRAK_BENCH_RANK_DIR"); dir && std::getenv("RANK")) {
    return run_rank(dir, std::atoi(std::getenv("NEMRAK_BENCH_MODE")));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
