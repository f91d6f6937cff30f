// The loader's worker threads: seeding, determinism, scheduling, errors,
// abandoned epochs and shutdown, and pinning on a machine without CUDA.
#include "nemrak/engine/dataloader.hpp"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "engine/dataloader_detail.hpp"
#include "expect_error.hpp"
#include "nemrak/utils/random.hpp"

namespace nemrak::engine {
namespace {

// One item: its index and the first draw of the loading thread's np_random()
// for it, standing in for augmentation.
struct Drawn {
  std::size_t index;
  double draw;
  std::thread::id thread;
  // Equality ignores the thread, so runs loaded on different threads can still compare equal.
  bool operator==(const Drawn& o) const { return index == o.index && draw == o.draw; }
};
using Items = std::vector<Drawn>;

struct Augmenting {
  std::size_t n;
  std::size_t size() const { return n; }
  Drawn get(std::size_t i) const {
    // The first draw shows which seed the loading thread's generator held when it built the item.
    return {i, utils::np_random().random(), std::this_thread::get_id()};
  }
};
const auto same_items = [](const Items& items) { return items; };

std::vector<Items> run_epoch(DataLoader<Items>& loader) {
  std::vector<Items> out;
  for (Items& batch : loader) out.push_back(batch);
  return out;
}

std::vector<std::size_t> order_of(const std::vector<Items>& batches) {
  std::vector<std::size_t> order;
  for (const Items& b : batches)
    for (const Drawn& d : b) order.push_back(d.index);
  return order;
}

// Seeds all three generators the loader and the dataset use, so a run can be repeated exactly.
void seed_all(std::uint32_t s) {
  at::manual_seed(s);
  utils::np_random().seed(s);
  utils::std_random().seed(s);
}

// Two shuffled epochs of 20 items in batches of 3 after seeding.
std::vector<std::vector<Items>> two_epochs(std::int64_t workers, std::uint32_t seed) {
  seed_all(seed);
  auto loader = build_dataloader(Augmenting{20}, 3, workers, same_items, {.device = "cpu"});
  std::vector<std::vector<Items>> epochs;
  epochs.push_back(run_epoch(loader));
  epochs.push_back(run_epoch(loader));
  return epochs;
}

TEST(LoaderWorkers, SameSeedSameBatches) {
  for (const std::int64_t workers : {0, 1, 4}) {
    SCOPED_TRACE(workers);
    // Equality covers the draws too, so per-worker seeding must also be reproducible.
    const auto a = two_epochs(workers, 3), b = two_epochs(workers, 3);
    EXPECT_EQ(a, b);
    EXPECT_NE(two_epochs(workers, 4), a);
  }
}

// The draws differ with the worker count, so only the index order is compared. It comes from the
// sampler alone.
TEST(LoaderWorkers, IndexOrderDoesNotDependOnTheWorkerCount) {
  const auto reference = two_epochs(0, 11);
  for (const std::int64_t workers : {1, 4}) {
    const auto other = two_epochs(workers, 11);
    for (std::size_t e = 0; e < 2; ++e) EXPECT_EQ(order_of(other[e]), order_of(reference[e]));
  }
  EXPECT_EQ(reference[0].size(), 6u);  // the shuffled tail of 2 is dropped
  EXPECT_NE(order_of(reference[0]), order_of(reference[1]));
}

// Worker i starts from the base seed + i and reseeds its NumPy-style
// generator with that + i once: its draws go on across epochs.
TEST(LoaderWorkers, EachWorkerSeedsItsOwnGeneratorsOnce) {
  // Drawing the base seed consumes the generator, so it is reseeded to 5 before the loader makes
  // the same draw.
  at::manual_seed(5);
  const std::uint64_t base = detail::draw_base_seed();
  at::manual_seed(5);
  auto loader =
      build_dataloader(Augmenting{4}, 1, 2, same_items, {.shuffle = false, .device = "cpu"});
  std::vector<Items> batches = run_epoch(loader);
  for (Items& b : run_epoch(loader)) batches.push_back(b);

  // 4 items in batches of 1 give 4 batches per epoch and 8 in total. Batch k comes from worker k
  // mod 2.
  ASSERT_EQ(batches.size(), 8u);
  for (std::size_t w = 0; w < 2; ++w) {
    // The expected generator keeps going across both epochs, which shows that each worker reseeds
    // only once.
    utils::RandomState expected(detail::worker_seed(base + w, static_cast<std::int64_t>(w)));
    for (std::size_t k = w; k < batches.size(); k += 2)
      EXPECT_EQ(batches[k][0].draw, expected.random());
  }
  EXPECT_NE(batches[0][0].draw, batches[1][0].draw);
}

// 14 items in batches of 2 give 7 batches per epoch over 3 workers.
TEST(LoaderWorkers, BatchIIsBuiltByWorkerIModN) {
  auto loader =
      build_dataloader(Augmenting{14}, 2, 3, same_items, {.shuffle = false, .device = "cpu"});
  std::vector<Items> batches = run_epoch(loader);
  const std::size_t per_epoch = batches.size();
  for (Items& b : run_epoch(loader)) batches.push_back(b);
  ASSERT_EQ(per_epoch, 7u);

  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    // The worker of batch i is that of batch (i mod 7) mod 3, so the round-robin restarts at
    // worker 0 each epoch.
    const std::thread::id worker = batches[i % per_epoch % 3][0].thread;  // first epoch's worker
    for (const Drawn& d : batches[i]) EXPECT_EQ(d.thread, worker) << "batch " << i;
    threads.insert(batches[i][0].thread);
    // Unshuffled, batch i of an epoch starts at item 2i.
    EXPECT_EQ(batches[i][0].index, 2 * (i % per_epoch));
  }
  EXPECT_EQ(threads.size(), 3u);  // persistent: the same three threads in both epochs
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(LoaderWorkers, NoWorkersLoadInTheCallingThread) {
  auto loader =
      build_dataloader(Augmenting{5}, 2, 0, same_items, {.shuffle = false, .device = "cpu"});
  for (const Items& b : run_epoch(loader))
    for (const Drawn& d : b) EXPECT_EQ(d.thread, std::this_thread::get_id());
}

// Counts how many batches the iterating thread holds when each item is loaded.
struct Watched {
  std::size_t n;
  // Shared pointers let the loader's copies of the dataset write to the same counters the test
  // reads.
  std::shared_ptr<std::atomic<std::size_t>> received;
  std::shared_ptr<std::vector<std::size_t>> received_at_load;
  std::size_t size() const { return n; }
  std::size_t get(std::size_t i) const {
    (*received_at_load)[i] = received->load();
    return i;
  }
};

TEST(LoaderWorkers, AtMostTwoBatchesInFlightPerWorker) {
  // Batches of one item, 3 workers, two in flight each: at most 6 items are loaded ahead of what
  // the consumer has taken.
  constexpr std::size_t n = 40, workers = 3;
  Watched ds{n, std::make_shared<std::atomic<std::size_t>>(0),
             std::make_shared<std::vector<std::size_t>>(n)};
  auto loader =
      build_dataloader(ds, 1, workers, [](const std::vector<std::size_t>& v) { return v[0]; },
                       {.shuffle = false, .device = "cpu"});
  std::size_t expected = 0;
  for (const std::size_t item : loader) {
    ++*ds.received;
    EXPECT_EQ(item, expected++);
  }
  EXPECT_EQ(expected, n);
  // Item k (batch k) is handed out when batch k - 2 * workers is yielded.
  for (std::size_t k = 2 * workers; k < n; ++k)
    EXPECT_GE((*ds.received_at_load)[k], k - 2 * workers) << "item " << k;
}

// Fails on one item, in the dataset or in the collate function.
struct Failing {
  std::size_t n, bad;
  std::size_t size() const { return n; }
  std::size_t get(std::size_t i) const {
    if (i == bad) throw ValueError("bad item " + std::to_string(i));
    return i;
  }
};
const auto first_item = [](const std::vector<std::size_t>& v) { return v[0]; };

TEST(LoaderWorkers, AWorkersErrorSurfacesNamingTheWorker) {
  struct Case {
    std::int64_t workers;
    const char* message;
  };
  // With one item per batch, item 5 falls to worker 5 mod 3 = 2. Without workers the bare message
  // surfaces.
  const Case cases[] = {{3, "loader worker 2: bad item 5"}, {0, "bad item 5"}};
  for (const Case& c : cases) {
    auto loader = build_dataloader(Failing{8, 5}, 1, c.workers, first_item,
                                   {.shuffle = false, .device = "cpu"});
    auto it = loader.begin();
    // Items 0 to 4 arrive normally, and the error only surfaces when advancing to item 5.
    for (std::size_t k = 0; k < 4; ++k, ++it) EXPECT_EQ(*it, k);
    EXPECT_EQ(*it, 4u);
    EXPECT_ERROR(++it, ValueError, c.message);
  }

  // No item fails here. The collate step fails on the batch starting at item 2, which is batch 1
  // and so worker 1.
  auto loader = build_dataloader(Failing{4, 99}, 2, 2,
                                 [](const std::vector<std::size_t>& v) -> std::size_t {
                                   if (v[0] == 2) throw std::runtime_error("collate failed");
                                   return v[0];
                                 },
                                 {.shuffle = false, .device = "cpu"});
  auto it = loader.begin();
  EXPECT_ERROR(++it, Error, "loader worker 1: collate failed");
}

TEST(LoaderWorkers, AbandonedEpochsAndShutdownDoNotHang) {
  auto loader =
      build_dataloader(Augmenting{30}, 2, 2, same_items, {.shuffle = false, .device = "cpu"});
  // Starts an iteration that is left hanging once the next full epoch begins.
  auto stale = loader.begin();
  EXPECT_EQ(stale->front().index, 0u);
  const auto full = run_epoch(loader);  // abandons the epoch of `stale`
  ASSERT_EQ(full.size(), 15u);
  for (std::size_t i = 0; i < full.size(); ++i) EXPECT_EQ(full[i].front().index, 2 * i);
  // Advancing the abandoned iterator raises instead of blocking or returning batches from the new
  // epoch.
  EXPECT_ERROR(++stale, ValueError,
               "this iteration of the loader was abandoned when a new one started");
  for (Items& b : loader) {
    // Breaking early leaves batches in flight when the loader goes out of scope, and destruction
    // must still return.
    if (b.front().index == 4) break;  // the loader is destroyed with batches in flight
  }
}

TEST(LoaderWorkers, CudaLoaderRunsWithoutCuda) {
  if (detail::pinning_available()) GTEST_SKIP() << "a CUDA device is present";
  struct Tensors {
    std::size_t size() const { return 4; }
    at::Tensor get(std::size_t i) const { return at::full({2}, static_cast<double>(i)); }
  };
  auto loader = build_dataloader(Tensors{}, 2, 1,
                                 [](const std::vector<at::Tensor>& v) { return at::stack(v); },
                                 {.shuffle = false});
  // With no device given, pin_memory is reported as on. Without CUDA the batches still come back
  // unpinned, as the loop checks.
  EXPECT_TRUE(loader.settings().pin_memory);
  std::size_t n = 0;
  for (const at::Tensor& batch : loader) {
    EXPECT_FALSE(batch.is_pinned());
    EXPECT_EQ(batch.size(0), 2);
    ++n;
  }
  EXPECT_EQ(n, 2u);
}

}  // namespace
}  // namespace nemrak::engine
