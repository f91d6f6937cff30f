// get(i) + collate for batches of 16 at 640 on the 64 generated 1280 x 720 PNGs
// with their 20 boxes and polygons each, with and without augmentation, one
// thread (as one loader worker).
#include <benchmark/benchmark.h>

#include <ATen/Parallel.h>
#include <opencv2/core.hpp>

#include "bench_common.hpp"
#include "bench_image_inputs.hpp"
#include "nemrak/data/dataset.hpp"
#include "nemrak/utils/npy.hpp"
#include "nemrak/utils/random.hpp"

namespace {

using namespace nemrak::data;

using nemrak::bench::image_inputs;

// Twenty categories named class0 to class19, with no keypoints.
Taxonomy twenty_classes() {
  nlohmann::ordered_json spec = {{"categories", nlohmann::ordered_json::array()}};
  for (int c = 0; c < 20; ++c)
    spec["categories"].push_back({{"name", "class" + std::to_string(c)}});
  return Taxonomy(spec);
}

void BM_GetAndCollate(benchmark::State& state) {
  at::set_num_threads(1);
  cv::setNumThreads(1);
  const auto& in = image_inputs();
  if (nemrak::bench::skipped(state, in.error)) return;
  // range(0) turns augmentation off (0) or on (1); the output size is 640.
  MTDataset ds(in.entries, twenty_classes(),
               {.augment = state.range(0) != 0, .scale_translate = {.size = 640}});
  // Seeding the shared generator makes each run draw the same augmentation sequence.
  nemrak::utils::np_random().seed(0);
  constexpr std::size_t B = 16;
  std::size_t next = 0;
  for (auto _ : state) {
    std::vector<DatasetItem> items;
    // B consecutive indices taken modulo the dataset size, so a batch may wrap past the last image
    // back to the first.
    for (std::size_t k = 0; k < B; ++k) items.push_back(ds.get((next + k) % ds.size()));
    benchmark::DoNotOptimize(collate(items));
    next = (next + B) % ds.size();
  }
  state.SetItemsProcessed(state.iterations() * B);
}
BENCHMARK(BM_GetAndCollate)->ArgName("augment")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
