#pragma once
// Internals of the data loader that tests reach: the factory's rules against
// replaceable process-group queries, and the draw of the workers' base seed.
#include <cstdint>
#include <functional>

#include "nemrak/engine/dataloader.hpp"

namespace nemrak::engine::detail {

// What the factory asks of the process group and the machine.
struct ProcessQueries {
  std::function<std::int64_t()> world_size;
  std::function<std::int64_t()> rank;
  std::function<bool()> is_main;
  std::function<std::int64_t()> cpu_count;  // 0 when unknown
};

// The training process group and this machine.
ProcessQueries system_queries();

// plan_loader against the given queries (asked only with opt.distributed).
LoaderPlan plan_loader_with(std::size_t n, std::int64_t micro_batch, std::int64_t num_workers,
                            const DataLoaderOptions& opt, const ProcessQueries& queries);

// Runs first in every worker thread, once per worker for the loader's life:
// seeds the thread's np_random() and std_random() with worker_seed() of the
// worker's torch generator's initial seed (outside a worker: the default
// generator's) and turns OpenCV's thread pool off. cv::setNumThreads is
// process-wide, so this also holds for the calling thread from then on.
void worker_init(std::int64_t worker_id);

// (initial_seed + worker_id) mod 2^32.
std::uint32_t worker_seed(std::uint64_t initial_seed, std::int64_t worker_id);

// The base of the worker threads' torch seeds (worker i: base + i), drawn from
// torch's default CPU generator when a loader first iterates.
std::uint64_t draw_base_seed();

}  // namespace nemrak::engine::detail
