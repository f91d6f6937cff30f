// Loader throughput at 640 over the 64 generated 1280 x 720 PNGs (20 boxes and
// polygons each), batches of 16, with 0, 2 and 4 workers, with and without
// augmentation, against the bare single-thread get(i) + collate loop over the
// same dataset measured first in the same run ("x_get_collate" = ratio).
#include <benchmark/benchmark.h>

#include <ATen/Parallel.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <cstdio>

#include "bench_common.hpp"
#include "bench_image_inputs.hpp"
#include "nemrak/data/dataset.hpp"
#include "nemrak/engine/dataloader.hpp"
#include "nemrak/utils/npy.hpp"
#include "nemrak/utils/random.hpp"

namespace {

using namespace nemrak::data;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t BATCH = 16;

using nemrak::bench::image_inputs;

MTDataset dataset(bool augment) {
  nlohmann::ordered_json spec = {{"categories", nlohmann::ordered_json::array()}};
  for (int c = 0; c < 20; ++c)
    spec["categories"].push_back({{"name", "class" + std::to_string(c)}});
  return MTDataset(image_inputs().entries, Taxonomy(spec),
                   {.augment = augment, .scale_translate = {.size = 640}});
}

// The single-thread images/s of get + collate, per augmentation setting.
double baseline_rate[2] = {0.0, 0.0};

void set_rate(benchmark::State& state, double images, Clock::duration elapsed) {
  const double rate = images / std::chrono::duration<double>(elapsed).count();
  state.counters["images_per_s"] = rate;
  const double base = baseline_rate[state.range(0)];
  if (base > 0.0) state.counters["x_get_collate"] = rate / base;
}

void BM_GetAndCollate(benchmark::State& state) {
  at::set_num_threads(1);
  cv::setNumThreads(0);
  if (nemrak::bench::skipped(state, image_inputs().error)) return;
  const MTDataset ds = dataset(state.range(0) != 0);
  for (std::size_t i = 0; i < ds.size(); ++i)
    benchmark::DoNotOptimize(ds.get(i));  // warm, as the loaders are
  nemrak::utils::np_random().seed(0);
  std::size_t next = 0, images = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    std::vector<DatasetItem> items;
    for (std::int64_t k = 0; k < BATCH; ++k) items.push_back(ds.get((next + k) % ds.size()));
    benchmark::DoNotOptimize(collate(items));
    next = (next + BATCH) % ds.size();
    images += BATCH;
  }
  const auto elapsed = Clock::now() - start;
  set_rate(state, static_cast<double>(images), elapsed);
  baseline_rate[state.range(0)] = state.counters["images_per_s"];
  state.counters.erase("x_get_collate");
}
BENCHMARK(BM_GetAndCollate)
    ->ArgName("augment")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One iteration = one epoch of the 64 images (4 batches).
void BM_Loader(benchmark::State& state) {
  at::set_num_threads(1);
  cv::setNumThreads(0);
  if (nemrak::bench::skipped(state, image_inputs().error)) return;
  nemrak::utils::np_random().seed(0);
  auto loader =
      nemrak::engine::build_dataloader(dataset(state.range(0) != 0), BATCH, state.range(1), collate,
                                       {.shuffle = false, .device = "cpu"});
  for (const Batch& b : loader) benchmark::DoNotOptimize(b.img);  // workers started, warm
  std::size_t images = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    for (const Batch& b : loader) {
      benchmark::DoNotOptimize(b.img);
      images += static_cast<std::size_t>(b.img.size(0));
    }
  }
  set_rate(state, static_cast<double>(images), Clock::now() - start);
}
BENCHMARK(BM_Loader)
    ->ArgNames({"augment", "workers"})
    ->ArgsProduct({{0, 1}, {0, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
