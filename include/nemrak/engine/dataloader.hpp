#pragma once
// The data loader: batches of a dataset in sampler order, built in the
// calling thread or by persistent worker threads, and the factory that sets a
// loader up for training (shuffled or sharded) or for evaluation (in order).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

namespace nemrak::engine {

// The order in which a loader visits its dataset, drawn anew for every epoch.
class Sampler {
 public:
  virtual ~Sampler() = default;
  // Dataset indices of the epoch that starts now.
  virtual std::vector<std::size_t> indices() = 0;
  // Indices per epoch.
  virtual std::size_t size() const = 0;
  // The training loop calls this before every epoch; only samplers whose
  // order depends on the epoch do anything with it.
  virtual void set_epoch(std::int64_t /*epoch*/) {}
};

// 0, 1, ..., n - 1.
class SequentialSampler final : public Sampler {
 public:
  explicit SequentialSampler(std::size_t n) : n_(n) {}
  std::vector<std::size_t> indices() override;
  std::size_t size() const override { return n_; }

 private:
  std::size_t n_;
};

// A new permutation of 0..n-1 every epoch, drawn from torch's default CPU generator.
class RandomSampler final : public Sampler {
 public:
  explicit RandomSampler(std::size_t n) : n_(n) {}
  std::vector<std::size_t> indices() override;
  std::size_t size() const override { return n_; }

 private:
  std::size_t n_;
};

// The shard of one process: the first num_replicas * floor(n / num_replicas)
// positions of the epoch's order (a permutation seeded with seed + epoch, or
// 0..n-1 without shuffling), every num_replicas-th from position rank. The
// uneven tail is left out so that every process gets the same count.
class DistributedSampler final : public Sampler {
 public:
  // ValueError unless num_replicas >= 1 and 0 <= rank < num_replicas.
  DistributedSampler(std::size_t n, std::int64_t num_replicas, std::int64_t rank,
                     bool shuffle = true, std::uint64_t seed = 0);
  std::vector<std::size_t> indices() override;
  std::size_t size() const override;
  void set_epoch(std::int64_t epoch) override { epoch_ = epoch; }

  std::int64_t num_replicas() const { return num_replicas_; }
  std::int64_t rank() const { return rank_; }
  bool shuffle() const { return shuffle_; }
  std::int64_t epoch() const { return epoch_; }

 private:
  std::size_t n_;
  std::int64_t num_replicas_;
  std::int64_t rank_;
  bool shuffle_;
  std::uint64_t seed_;
  std::int64_t epoch_ = 0;
};

// The settings a loader was built with.
struct LoaderSettings {
  std::int64_t batch_size = 1;
  bool shuffle = false;
  bool drop_last = false;  // a last, shorter batch is left out
  std::int64_t num_workers = 0;
  bool persistent_workers = false;
  // True exactly for a CUDA device, as requested. Batches are pinned only
  // where CUDA is also available: pinning without it fails.
  bool pin_memory = false;
  std::optional<std::int64_t> prefetch_factor;  // batches in flight per worker
  void (*worker_init_fn)(std::int64_t worker_id) = nullptr;
};

// The optional arguments of build_dataloader.
struct DataLoaderOptions {
  bool shuffle = true;
  // An order of the caller's own (a balancing sampler, say); replaces
  // shuffling, and cannot be combined with distributed training.
  std::shared_ptr<Sampler> sampler{};
  std::variant<std::string, c10::Device> device = std::string("cuda");
  // Shard the dataset among the processes of the training process group.
  bool distributed = false;
};

namespace detail {

// The batch of the given dataset indices, type-erased. Called from the worker threads.
using BatchBuilder = std::function<std::shared_ptr<void>(const std::vector<std::size_t>&)>;

// What the factory decided: the loader's settings and the sampler it iterates.
struct LoaderPlan {
  LoaderSettings settings;
  std::shared_ptr<Sampler> sampler{};
};

// The factory's rules for a dataset of n items, against the training process
// group (printing the oversubscription warning on the main process).
LoaderPlan plan_loader(std::size_t n, std::int64_t micro_batch, std::int64_t num_workers,
                       const DataLoaderOptions& opt);

// Whether pinned host memory can be allocated here (a CUDA device is present).
bool pinning_available();

// Schedules the batches of one epoch at a time and owns the worker threads.
class LoaderCore {
 public:
  LoaderCore(BatchBuilder build, LoaderPlan plan);
  ~LoaderCore();  // stops the workers after the batch each is building
  LoaderCore(const LoaderCore&) = delete;
  LoaderCore& operator=(const LoaderCore&) = delete;

  // Starts an epoch (and the workers, the first time); returns its token.
  // An epoch still running is abandoned.
  std::uint64_t start_epoch();
  // The next batch of the epoch `token`, null after the last. A worker's
  // error is raised here as the same kind, naming the worker.
  std::shared_ptr<void> next(std::uint64_t token);

  std::size_t size() const;
  const std::shared_ptr<Sampler>& sampler() const;
  const LoaderSettings& settings() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Every tensor of a batch moved to pinned host memory (a tensor, or a
// struct with for_each_tensor); other batch types are left as they are.
template <class B>
void pin_batch(B& batch) {
  if constexpr (std::is_same_v<B, at::Tensor>) {
    if (batch.defined()) batch = batch.pin_memory();
  } else if constexpr (requires { batch.for_each_tensor([](std::string_view, at::Tensor&) {}); }) {
    batch.for_each_tensor([](std::string_view, at::Tensor& t) {
      if (t.defined()) t = t.pin_memory();
    });
  }
}

}  // namespace detail

// Iterating a loader runs one epoch: `for (B& batch : loader)`. Starting a new
// iteration abandons the one before. Move-only.
template <class B>
class DataLoader {
 public:
  class iterator {
   public:
    using value_type = B;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    B& operator*() const { return *current_; }
    B* operator->() const { return current_.get(); }
    iterator& operator++() {
      current_ = std::static_pointer_cast<B>(core_->next(token_));
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.current_; }

   private:
    friend class DataLoader;
    iterator(detail::LoaderCore* core, std::uint64_t token) : core_(core), token_(token) {
      ++*this;
    }
    detail::LoaderCore* core_ = nullptr;
    std::uint64_t token_ = 0;
    std::shared_ptr<B> current_;
  };

  explicit DataLoader(std::unique_ptr<detail::LoaderCore> core) : core_(std::move(core)) {}

  iterator begin() { return iterator(core_.get(), core_->start_epoch()); }
  std::default_sentinel_t end() const { return {}; }

  // Batches per epoch.
  std::size_t size() const { return core_->size(); }
  // The sampler in use: the caller's, the distributed one, or the sequential
  // or random one the factory chose.
  const std::shared_ptr<Sampler>& sampler() const { return core_->sampler(); }
  const LoaderSettings& settings() const { return core_->settings(); }

 private:
  std::unique_ptr<detail::LoaderCore> core_;
};

// A loader over `dataset` (anything with size() and a get(i) that is safe to
// call from several threads at once) whose batches are collate_fn(items), at
// most micro_batch items each:
//   - sampler: opt.sampler, or with opt.distributed a DistributedSampler over
//     the process group (shuffling as opt.shuffle says), or a random one when
//     opt.shuffle, else a sequential one;
//   - drop_last when shuffling or with any sampler given or built;
//   - num_workers persistent threads, 2 batches in flight each, batch i built
//     by worker i mod num_workers and yielded in sampler order; 0 builds them
//     in the iterating thread.
// The loader keeps its own copy of the dataset. Prints the "WARNING: " line
// when the process group oversubscribes the CPUs (main process only).
// ValueError for an explicit sampler with distributed training, for
// micro_batch < 1 and for num_workers < 0; an unknown device text fails first.
template <class D, class F>
auto build_dataloader(D dataset, std::int64_t micro_batch, std::int64_t num_workers, F collate_fn,
                      const DataLoaderOptions& opt = {}) {
  using Item = std::decay_t<decltype(std::declval<const D&>().get(std::size_t{}))>;
  using B = std::decay_t<std::invoke_result_t<const F&, const std::vector<Item>&>>;
  detail::LoaderPlan plan = detail::plan_loader(dataset.size(), micro_batch, num_workers, opt);
  const bool pin = plan.settings.pin_memory && detail::pinning_available();
  auto shared = std::make_shared<const D>(std::move(dataset));
  detail::BatchBuilder build = [shared, collate = std::move(collate_fn),
                                pin](const std::vector<std::size_t>& indices) {
    std::vector<Item> items;
    items.reserve(indices.size());
    for (std::size_t i : indices) items.push_back(shared->get(i));
    auto batch = std::make_shared<B>(std::invoke(collate, std::as_const(items)));
    if (pin) detail::pin_batch(*batch);
    return std::shared_ptr<void>(std::move(batch));
  };
  return DataLoader<B>(std::make_unique<detail::LoaderCore>(std::move(build), std::move(plan)));
}

}  // namespace nemrak::engine
