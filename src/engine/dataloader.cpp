/*
 * Turns a dataset size and options into a sampler plus settings, then serves the sampler's order
 * as batches of indices built by a caller-supplied builder. start_epoch cuts the order into
 * batches and starts the worker threads on first use. It then queues up to num_workers ×
 * prefetch_factor batches, handing them to workers in turn. next() returns batches strictly in
 * order, waiting for each one's result and queuing one more batch each time. A token bumped every
 * epoch makes workers discard results of an abandoned iteration, and a worker's exception is
 * raised again in next() naming that worker.
 */
#include "nemrak/engine/dataloader.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Context.h>
#include <ATen/ops/randperm.h>
#include <fmt/format.h>
#include <opencv2/core/utility.hpp>

#include "dataloader_detail.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/engine/distributed.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/random.hpp"

namespace nemrak::engine {
namespace {

// Reads the tensor as int64, which holds for the kLong permutations passed here, and copies each
// element into a size_t vector.
std::vector<std::size_t> to_indices(const at::Tensor& order) {
  const auto* p = order.data_ptr<std::int64_t>();
  return std::vector<std::size_t>(p, p + order.numel());
}

// A string is parsed by c10::Device, so text such as "cuda:0" or "cpu" becomes a device value.
c10::Device parse_device(const std::variant<std::string, c10::Device>& device) {
  if (const auto* text = std::get_if<std::string>(&device)) return c10::Device(*text);
  return std::get<c10::Device>(device);
}

// The torch generator of the worker thread running on this thread, if any.
thread_local std::optional<at::Generator> worker_generator;

}  // namespace

// ---- samplers ----

std::vector<std::size_t> SequentialSampler::indices() {
  std::vector<std::size_t> out(n_);
  for (std::size_t i = 0; i < n_; ++i) out[i] = i;
  return out;
}

// Without an explicit generator, randperm draws from torch's default CPU generator, so each call
// gives a new permutation.
std::vector<std::size_t> RandomSampler::indices() {
  return to_indices(at::randperm(static_cast<std::int64_t>(n_), at::kLong));
}

// Rejects a replica count below 1 and any rank outside [0, num_replicas - 1].
DistributedSampler::DistributedSampler(std::size_t n, std::int64_t num_replicas, std::int64_t rank,
                                       bool shuffle, std::uint64_t seed)
    : n_(n), num_replicas_(num_replicas), rank_(rank), shuffle_(shuffle), seed_(seed) {
  NEMRAK_CHECK(num_replicas >= 1, ValueError, "num_replicas must be at least 1, got {}",
               num_replicas);
  NEMRAK_CHECK(rank >= 0 && rank < num_replicas, ValueError,
               "rank {} is outside the interval [0, {}]", rank, num_replicas - 1);
}

std::size_t DistributedSampler::size() const {
  // Floors, so the tail is left out: n = 10 with 3 replicas gives 3 indices per rank, and order[9]
  // is served by none.
  return n_ / static_cast<std::size_t>(num_replicas_);
}

std::vector<std::size_t> DistributedSampler::indices() {
  std::vector<std::size_t> order;
  if (shuffle_) {
    // Every process seeds the same way, so all of them agree on the epoch's order.
    auto gen = at::make_generator<at::CPUGeneratorImpl>(seed_ + static_cast<std::uint64_t>(epoch_));
    order = to_indices(at::randperm(static_cast<std::int64_t>(n_), gen, at::kLong));
  } else {
    order = SequentialSampler(n_).indices();
  }
  const auto replicas = static_cast<std::size_t>(num_replicas_);
  std::vector<std::size_t> shard;
  shard.reserve(size());
  // Rank r takes positions r, r + replicas, and so on. With n = 10, 3 replicas and rank 1, it
  // takes order[1], order[4] and order[7].
  for (std::size_t k = static_cast<std::size_t>(rank_); k < size() * replicas; k += replicas)
    shard.push_back(order[k]);
  return shard;
}

namespace detail {

// ---- the factory's rules ----

ProcessQueries system_queries() {
  return {
      .world_size = [] { return engine::world_size(); },
      .rank = [] { return engine::rank(); },
      .is_main = [] { return engine::is_main(); },
      .cpu_count = [] { return static_cast<std::int64_t>(std::thread::hardware_concurrency()); },
  };
}

LoaderPlan plan_loader_with(std::size_t n, std::int64_t micro_batch, std::int64_t num_workers,
                            const DataLoaderOptions& opt, const ProcessQueries& queries) {
  // Only a CUDA target turns on pin_memory below.
  const bool cuda = parse_device(opt.device).type() == c10::DeviceType::CUDA;
  std::shared_ptr<Sampler> sampler = opt.sampler;
  bool shuffle = opt.shuffle;
  if (opt.distributed) {
    const std::int64_t cpus = queries.cpu_count();
    // Each rank counts as its workers plus itself: 4 ranks × (8 workers + 1) = 36 threads on 32
    // CPUs would warn. A cpu_count of 0 skips the check, and only the main process prints.
    const std::int64_t procs = queries.world_size() * (num_workers + 1);
    if (cpus != 0 && procs > cpus && queries.is_main()) {
      std::cout << fmt::format(
                       "WARNING: {} ranks x ({} workers + 1) = {} processes on {} CPUs. The input "
                       "pipeline will likely bound this run and any speedup you measure. Lower "
                       "train.num_workers.",
                       queries.world_size(), num_workers, procs, cpus)
                << std::endl;
    }
    NEMRAK_CHECK(!sampler, ValueError,
                 "source_balance/class_balance cannot be combined with distributed training yet: "
                 "WeightedRandomSampler and DistributedSampler cannot both own the index stream. "
                 "Set them to 0 for multi-GPU runs, or train on one GPU.");
    const std::int64_t replicas = queries.world_size();
    // The shuffle request moves into the DistributedSampler and is then cleared, so the plan does
    // not shuffle the sharded order a second time.
    sampler = std::make_shared<DistributedSampler>(n, replicas, queries.rank(), shuffle);
    shuffle = false;
  }

  // These checks run after the distributed branch, so the oversubscription warning can print
  // before invalid arguments are rejected.
  NEMRAK_CHECK(micro_batch >= 1, ValueError, "micro_batch must be at least 1, got {}", micro_batch);
  NEMRAK_CHECK(num_workers >= 0, ValueError, "num_workers must not be negative, got {}",
               num_workers);
  LoaderPlan plan;
  LoaderSettings& s = plan.settings;
  s.batch_size = micro_batch;
  s.shuffle = sampler ? false : shuffle;
  // Only the plain sequential order keeps a short final batch. Shuffled or sampler-driven epochs
  // drop it.
  s.drop_last = s.shuffle || sampler != nullptr;
  s.num_workers = num_workers;
  s.persistent_workers = num_workers > 0;
  s.pin_memory = cuda;
  if (num_workers > 0) {
    // With a prefetch factor of 2, 4 workers keep up to 8 batches in flight.
    s.prefetch_factor = 2;
    s.worker_init_fn = &worker_init;
  }
  if (sampler)
    plan.sampler = std::move(sampler);
  else if (s.shuffle)
    plan.sampler = std::make_shared<RandomSampler>(n);
  else
    plan.sampler = std::make_shared<SequentialSampler>(n);
  return plan;
}

LoaderPlan plan_loader(std::size_t n, std::int64_t micro_batch, std::int64_t num_workers,
                       const DataLoaderOptions& opt) {
  return plan_loader_with(n, micro_batch, num_workers, opt, system_queries());
}

bool pinning_available() { return at::globalContext().hasCUDA(); }

// ---- worker seeding ----

std::uint32_t worker_seed(std::uint64_t initial_seed, std::int64_t worker_id) {
  // Unsigned wrap-around keeps the sum exact modulo 2^32, also for a sum past 2^64.
  return static_cast<std::uint32_t>(initial_seed + static_cast<std::uint64_t>(worker_id));
}

// Inside a worker, worker_generator was seeded with base + id, so worker 3 of base B reads B + 3
// and seeds with (B + 6) mod 2^32, since worker_seed adds the id again.
void worker_init(std::int64_t worker_id) {
  const std::uint64_t initial = worker_generator
                                    ? worker_generator->current_seed()
                                    : at::detail::getDefaultCPUGenerator().current_seed();
  const std::uint32_t seed = worker_seed(initial, worker_id);
  utils::np_random().seed(seed);
  utils::std_random().seed(seed);
  // Worker threads are the input pipeline's parallelism; OpenCV's own pool
  // would only compete with them. The setting is process-wide. OpenCV is
  // linked in, so there is no missing library to tolerate here.
  static std::mutex opencv_mutex;
  // Workers start together, so the mutex keeps their setNumThreads calls from running at the same
  // time.
  std::lock_guard lock(opencv_mutex);
  cv::setNumThreads(0);
}

std::uint64_t draw_base_seed() {
  auto gen = at::detail::getDefaultCPUGenerator();
  // The default generator is shared by every thread, so its own mutex is held while drawing.
  std::lock_guard lock(gen.mutex());
  return gen.get<at::CPUGeneratorImpl>()->random64() >> 1;  // non-negative as a signed seed
}

// ---- the loader ----

namespace {

// Raises a worker's error again as the same kind, its message naming the
// worker; the original stays attached as the nested exception.
[[noreturn]] void rethrow_from_worker(const std::exception_ptr& error, std::int64_t worker) {
  const auto named = [worker](const std::exception& e) {
    return fmt::format("loader worker {}: {}", worker, e.what());
  };
  try {
    std::rethrow_exception(error);
  } catch (const data::UnknownLabelError& e) {
    std::throw_with_nested(data::UnknownLabelError(named(e)));
  } catch (const KeyError& e) {
    std::throw_with_nested(KeyError(named(e)));
  } catch (const ValueError& e) {
    std::throw_with_nested(ValueError(named(e)));
  } catch (const TypeError& e) {
    std::throw_with_nested(TypeError(named(e)));
  } catch (const IndexError& e) {
    std::throw_with_nested(IndexError(named(e)));
  } catch (const OSError& e) {
    std::throw_with_nested(OSError(named(e)));
  } catch (const ZeroDivisionError& e) {
    std::throw_with_nested(ZeroDivisionError(named(e)));
  } catch (const OverflowError& e) {
    std::throw_with_nested(OverflowError(named(e)));
  } catch (const AssertionError& e) {
    std::throw_with_nested(AssertionError(named(e)));
  } catch (const std::exception& e) {
    std::throw_with_nested(Error(named(e)));
  } catch (...) {
    std::throw_with_nested(Error(fmt::format("loader worker {}: unknown error", worker)));
  }
}

}  // namespace

// Everything a loader shares with its worker threads. The threads capture a reference to it, so it
// must outlive them; the destructor joins them first.
struct LoaderCore::State {
  struct Task {
    // The epoch token at dispatch time, compared with the current token when the result comes
    // back.
    std::uint64_t token;
    std::size_t batch;
    std::vector<std::size_t> indices;
  };

  struct Result {
    // The builder's batch is type-erased. Exactly one of batch and error is set for a finished
    // task.
    std::shared_ptr<void> batch;
    std::exception_ptr error;
  };

  struct Worker {
    std::deque<Task> tasks;
    std::condition_variable wake;
    std::thread thread;
  };

  BatchBuilder build;
  std::shared_ptr<Sampler> sampler;
  LoaderSettings settings;

  // The epoch, touched by the iterating thread only.
  std::vector<std::vector<std::size_t>> batches;
  // next_yield is the batch next() returns next. next_dispatch is the next batch handed to a
  // worker and never falls behind next_yield.
  std::size_t next_yield = 0;
  std::size_t next_dispatch = 0;
  // Drawn once per loader, so every epoch's workers keep their generators.
  std::optional<std::uint64_t> base_seed;

  // Shared with the workers, under `mutex`.
  std::mutex mutex;
  std::condition_variable delivered;
  std::uint64_t token = 0;
  // Keyed by batch index, so a batch finished early waits here until next() asks for it.
  std::map<std::size_t, Result> results;
  bool stopping = false;
  // Built once in start_epoch. Each thread keeps a reference to its element, so the vector must
  // not reallocate while threads run.
  std::vector<Worker> workers;

  std::size_t in_flight_limit() const {
    // An unset prefetch factor gives 0, which only occurs with no workers, where nothing is
    // dispatched.
    return static_cast<std::size_t>(settings.num_workers * settings.prefetch_factor.value_or(0));
  }

  // Hands the next batch of the epoch to its worker (caller holds `mutex`).
  void dispatch() {
    const std::size_t i = next_dispatch++;
    // Round-robin: with 3 workers, batch 7 goes to worker 1. next() uses the same i % size to name
    // the worker in errors.
    Worker& w = workers[i % workers.size()];
    // The task copies the batch's indices, so start_epoch may later replace batches without
    // touching queued work.
    w.tasks.push_back({token, i, batches[i]});
    w.wake.notify_one();
  }

  void run_worker(std::size_t id) {
    // Set before worker_init_fn runs so that worker_init reads this worker's seed and not the
    // default generator's.
    worker_generator = at::make_generator<at::CPUGeneratorImpl>(*base_seed + id);
    std::exception_ptr init_error;
    try {
      settings.worker_init_fn(static_cast<std::int64_t>(id));
    } catch (...) {
      // A failed init does not end the thread. Every task it receives reports that error instead.
      init_error = std::current_exception();
    }
    Worker& self = workers[id];
    std::unique_lock lock(mutex);
    while (true) {
      self.wake.wait(lock, [&] { return stopping || !self.tasks.empty(); });
      // Stopping wins over queued tasks, which are abandoned.
      if (stopping) return;
      Task task = std::move(self.tasks.front());
      self.tasks.pop_front();
      // The batch is built without the lock, so workers build in parallel and next() can keep
      // collecting.
      lock.unlock();
      Result result;
      if (init_error) {
        result.error = init_error;
      } else {
        try {
          result.batch = build(task.indices);
        } catch (...) {
          result.error = std::current_exception();
        }
      }
      lock.lock();
      // start_epoch bumped the token since this task was queued, so its result belongs to no live
      // iteration.
      if (task.token == token) {
        results.emplace(task.batch, std::move(result));
        delivered.notify_one();
      } else {
        // A batch of an abandoned epoch: release it outside the lock.
        lock.unlock();
        result = {};
        lock.lock();
      }
    }
  }
};

// No threads start here; start_epoch starts them on first use.
LoaderCore::LoaderCore(BatchBuilder build, LoaderPlan plan) : state_(std::make_unique<State>()) {
  state_->build = std::move(build);
  state_->sampler = std::move(plan.sampler);
  state_->settings = plan.settings;
}

LoaderCore::~LoaderCore() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    for (State::Worker& w : state_->workers) w.wake.notify_one();
  }
  for (State::Worker& w : state_->workers)
    if (w.thread.joinable()) w.thread.join();
}

std::size_t LoaderCore::size() const {
  const auto n = state_->sampler->size();
  const auto b = static_cast<std::size_t>(state_->settings.batch_size);
  // n = 10 and b = 4 give 2 batches with drop_last and 3 without.
  return state_->settings.drop_last ? n / b : (n + b - 1) / b;
}

const std::shared_ptr<Sampler>& LoaderCore::sampler() const { return state_->sampler; }
const LoaderSettings& LoaderCore::settings() const { return state_->settings; }

std::uint64_t LoaderCore::start_epoch() {
  State& s = *state_;
  // Drawn once, before the first order, whatever the worker count, so that
  // the sampler's draws from the default generator do not depend on it.
  if (!s.base_seed) s.base_seed = draw_base_seed();
  // The order is cut into chunks of b: 10 indices with b = 4 give [0..3] and [4..7], plus [8, 9]
  // only when drop_last is off.
  const std::vector<std::size_t> order = s.sampler->indices();
  const auto b = static_cast<std::size_t>(s.settings.batch_size);
  std::vector<std::vector<std::size_t>> batches;
  for (std::size_t start = 0; start < order.size(); start += b) {
    const std::size_t end = std::min(order.size(), start + b);
    if (end - start < b && s.settings.drop_last) break;
    batches.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(start),
                         order.begin() + static_cast<std::ptrdiff_t>(end));
  }

  // Workers may still be building the previous epoch's tasks, so the reset happens under the
  // shared mutex.
  std::lock_guard lock(s.mutex);
  // Bumping the token makes in-flight results of the old epoch discarded on arrival, and next()
  // calls with the old token fail.
  ++s.token;
  for (State::Worker& w : s.workers) w.tasks.clear();
  s.results.clear();
  s.batches = std::move(batches);
  s.next_yield = 0;
  s.next_dispatch = 0;
  const auto n_workers = static_cast<std::size_t>(s.settings.num_workers);
  if (n_workers > 0 && s.workers.empty()) {
    s.workers = std::vector<State::Worker>(n_workers);
    for (std::size_t id = 0; id < n_workers; ++id)
      s.workers[id].thread = std::thread([&s, id] { s.run_worker(id); });
  }
  // Primes the pipeline up to the in-flight limit or the number of batches, whichever is smaller.
  while (n_workers > 0 && s.next_dispatch < s.batches.size() &&
         s.next_dispatch < s.in_flight_limit())
    s.dispatch();
  return s.token;
}

std::shared_ptr<void> LoaderCore::next(std::uint64_t token) {
  State& s = *state_;
  NEMRAK_CHECK(token == s.token, ValueError,
               "this iteration of the loader was abandoned when a new one started");
  if (s.next_yield >= s.batches.size()) return nullptr;
  const std::size_t i = s.next_yield++;
  // With no workers, the batch is built on the calling thread and its exceptions propagate
  // unchanged.
  if (s.workers.empty()) return s.build(s.batches[i]);

  State::Result result;
  {
    std::unique_lock lock(s.mutex);
    // Waits for batch i itself, so batches come out in sampler order even if later ones finish
    // first.
    s.delivered.wait(lock, [&] { return s.results.count(i) != 0; });
    auto node = s.results.extract(i);
    result = std::move(node.mapped());
    // Each batch taken frees one slot, so one more is queued, keeping the in-flight count at the
    // limit until the epoch runs out.
    if (s.next_dispatch < s.batches.size()) s.dispatch();
  }
  if (result.error)
    rethrow_from_worker(result.error, static_cast<std::int64_t>(i % s.workers.size()));
  return std::move(result.batch);
}

}  // namespace detail
}  // namespace nemrak::engine
