// The factory's settings, samplers, the oversubscription warning, input errors
// and the worker-seed arithmetic. Threaded behaviour: test_dataloader_workers.cpp.
#include "nemrak/engine/dataloader.hpp"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "engine/dataloader_detail.hpp"
#include "expect_error.hpp"
#include "nemrak/utils/random.hpp"

namespace nemrak::engine {
namespace {

using Indices = std::vector<std::size_t>;

// n plain numbers; a batch is the list of its items.
struct Numbers {
  // get returns the index itself, so each batch shows exactly which items the sampler picked.
  std::size_t n;
  std::size_t size() const { return n; }
  std::size_t get(std::size_t i) const { return i; }
};
// The collate step returns the list of items unchanged.
const auto identity = [](const Indices& items) { return items; };

// Each call runs one full iteration, and a second call on the same loader starts a new epoch.
std::vector<Indices> epoch(DataLoader<Indices>& loader) {
  std::vector<Indices> out;
  for (Indices& batch : loader) out.push_back(batch);
  return out;
}

// A fixed order of the caller's own.
struct FixedSampler final : Sampler {
  // Returns the same order every epoch, ignoring any seed.
  Indices order;
  explicit FixedSampler(Indices o) : order(std::move(o)) {}
  Indices indices() override { return order; }
  std::size_t size() const override { return order.size(); }
};

enum class Kind { sequential, random, given };

// Anything that is neither a SequentialSampler nor a RandomSampler counts as the caller's own.
Kind kind_of(const std::shared_ptr<Sampler>& s) {
  if (dynamic_cast<SequentialSampler*>(s.get())) return Kind::sequential;
  if (dynamic_cast<RandomSampler*>(s.get())) return Kind::random;
  return Kind::given;
}

TEST(BuildDataloader, SettingsFollowShuffleSamplerAndWorkers) {
  struct Case {
    const char* name;
    bool shuffle, with_sampler;
    std::int64_t workers;
    bool loader_shuffle, drop_last;
    Kind sampler;
  };
  // A given sampler turns the loader's shuffle off and keeps drop_last on. drop_last is false only
  // for unshuffled loading without a sampler.
  const Case cases[] = {
      {"shuffled training", true, false, 2, true, true, Kind::random},
      {"calibration: in order, no workers", false, false, 0, false, false, Kind::sequential},
      {"given sampler replaces shuffling", true, true, 0, false, true, Kind::given},
      {"given sampler without shuffle", false, true, 3, false, true, Kind::given},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto given = std::make_shared<FixedSampler>(Indices{2, 0, 1});
    auto loader = build_dataloader(
        Numbers{6}, 4, c.workers, identity,
        {.shuffle = c.shuffle, .sampler = c.with_sampler ? given : nullptr, .device = "cpu"});
    const LoaderSettings& s = loader.settings();
    EXPECT_EQ(s.batch_size, 4);
    EXPECT_EQ(s.shuffle, c.loader_shuffle);
    EXPECT_EQ(s.drop_last, c.drop_last);
    EXPECT_EQ(s.num_workers, c.workers);
    // Persistent workers, a prefetch factor of 2 and the init function appear only when there are
    // workers.
    EXPECT_EQ(s.persistent_workers, c.workers > 0);
    EXPECT_EQ(s.prefetch_factor, c.workers > 0 ? std::optional<std::int64_t>(2) : std::nullopt);
    EXPECT_EQ(s.worker_init_fn, c.workers > 0 ? &detail::worker_init : nullptr);
    EXPECT_EQ(kind_of(loader.sampler()), c.sampler);
    if (c.with_sampler) {
      // The loader keeps the very same sampler object, not a copy.
      EXPECT_EQ(loader.sampler(), given);
    }
  }
}

TEST(BuildDataloader, PinMemoryReportsCudaDevices) {
  using Device = std::variant<std::string, c10::Device>;
  // The device may be a string or a c10::Device, and only CUDA devices pin memory.
  const std::pair<Device, bool> cases[] = {
      {std::string("cpu"), false},     {std::string("cuda"), true},
      {std::string("cuda:1"), true},   {c10::Device(c10::kCUDA, 1), true},
      {c10::Device(c10::kCPU), false},
  };
  for (const auto& [device, pinned] : cases) {
    auto loader = build_dataloader(Numbers{3}, 1, 0, identity, {.device = device});
    EXPECT_EQ(loader.settings().pin_memory, pinned);
  }
  // With no options at all pin_memory is on, the same result as a CUDA device.
  EXPECT_TRUE(build_dataloader(Numbers{3}, 1, 0, identity).settings().pin_memory);
}

// The calibration call: every item once, in order, the short tail kept; a
// shuffled loader drops the tail and draws a new order every epoch.
TEST(BuildDataloader, BatchesInOrderOrShuffled) {
  auto in_order =
      build_dataloader(Numbers{10}, 4, 0, identity, {.shuffle = false, .device = "cpu"});
  // 10 items in batches of 4 give two full batches and a kept tail of 2.
  EXPECT_EQ(in_order.size(), 3u);
  EXPECT_EQ(epoch(in_order), (std::vector<Indices>{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}));

  at::manual_seed(7);
  auto shuffled = build_dataloader(Numbers{10}, 4, 0, identity, {.device = "cpu"});
  // Shuffled loading drops the tail, so 8 distinct items arrive in 2 batches.
  EXPECT_EQ(shuffled.size(), 2u);
  const auto first = epoch(shuffled), second = epoch(shuffled);
  ASSERT_EQ(first.size(), 2u);
  std::set<std::size_t> seen;
  for (const Indices& b : first) {
    EXPECT_EQ(b.size(), 4u);
    seen.insert(b.begin(), b.end());
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_NE(first, second);

  // Reseeding the global generator reproduces the first shuffled epoch, so the random order is
  // drawn from it.
  at::manual_seed(7);
  auto again = build_dataloader(Numbers{10}, 4, 0, identity, {.device = "cpu"});
  EXPECT_EQ(epoch(again), first);
}

TEST(BuildDataloader, GivenSamplerIsUsedUnchanged) {
  auto given = std::make_shared<FixedSampler>(Indices{4, 1, 3, 0, 2});
  auto loader = build_dataloader(Numbers{5}, 2, 0, identity, {.sampler = given, .device = "cpu"});
  // drop_last is on with a given sampler, so the fifth index, 2, never appears.
  EXPECT_EQ(loader.size(), 2u);
  EXPECT_EQ(epoch(loader), (std::vector<Indices>{{4, 1}, {3, 0}}));
}

TEST(BuildDataloader, EmptyDatasetGivesNoBatches) {
  // Even with two workers an empty dataset yields no batches and does not block.
  auto loader = build_dataloader(Numbers{0}, 4, 2, identity, {.shuffle = false, .device = "cpu"});
  EXPECT_EQ(loader.size(), 0u);
  EXPECT_TRUE(epoch(loader).empty());
}

TEST(BuildDataloader, RefusesBadCounts) {
  EXPECT_ERROR(build_dataloader(Numbers{3}, 0, 0, identity), ValueError,
               "micro_batch must be at least 1, got 0");
  EXPECT_ERROR(build_dataloader(Numbers{3}, 2, -1, identity), ValueError,
               "num_workers must not be negative, got -1");
}

// ---- distributed training, against stand-in process-group queries ----

struct FakeGroup {
  // Each query records its name in calls, so the tests can check which queries ran.
  std::int64_t world = 2, rank = 0, cpus = 8;
  bool main = true;
  std::vector<std::string> calls{};

  detail::ProcessQueries queries() {
    return {
        .world_size =
            [this] {
              calls.push_back("world_size");
              return world;
            },
        .rank =
            [this] {
              calls.push_back("rank");
              return rank;
            },
        .is_main =
            [this] {
              calls.push_back("is_main");
              return main;
            },
        .cpu_count =
            [this] {
              calls.push_back("cpu_count");
              return cpus;
            },
    };
  }
};

// The warning appears when ranks x (workers + 1) exceeds the CPU count.
const char* const WARNING_8_CPUS =
    "WARNING: 2 ranks x (4 workers + 1) = 10 processes on 8 CPUs. The input pipeline will likely "
    "bound this run and any speedup you measure. Lower train.num_workers.\n";

TEST(BuildDataloaderDistributed, OversubscriptionWarning) {
  struct Case {
    const char* name;
    std::int64_t workers, cpus;
    bool main;
    std::string printed;
  };
  // 3 workers give 2 x 4 = 8, which is not above 8 CPUs. A CPU count of 0 counts as unknown and
  // prints nothing.
  const Case cases[] = {
      {"2 x (3 + 1) = 8 is not above 8", 3, 8, true, ""},
      {"2 x (4 + 1) = 10 on the main process", 4, 8, true, WARNING_8_CPUS},
      {"not the main process", 4, 8, false, ""},
      {"unknown CPU count", 4, 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGroup group{.cpus = c.cpus, .main = c.main};
    testing::internal::CaptureStdout();
    // Arguments are 10 items, a micro-batch of 2 and the case's worker count.
    detail::plan_loader_with(10, 2, c.workers, {.distributed = true}, group.queries());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    const bool asked_main = std::count(group.calls.begin(), group.calls.end(), "is_main") != 0;
    // is_main is asked only when the CPU count is known and exceeded, which here means only the
    // 4-worker cases with 8 CPUs.
    EXPECT_EQ(asked_main, c.cpus != 0 && c.workers == 4);
  }
}

TEST(BuildDataloaderDistributed, BuildsTheShardSampler) {
  for (const bool shuffle : {true, false}) {
    FakeGroup group{.world = 3, .rank = 2};
    const auto plan = detail::plan_loader_with(
        10, 2, 0, {.shuffle = shuffle, .device = "cpu", .distributed = true}, group.queries());
    const auto* sampler = dynamic_cast<DistributedSampler*>(plan.sampler.get());
    ASSERT_NE(sampler, nullptr);
    EXPECT_EQ(sampler->num_replicas(), 3);
    EXPECT_EQ(sampler->rank(), 2);
    EXPECT_EQ(sampler->shuffle(), shuffle);
    // 10 items over 3 ranks with the tail dropped leaves 3 indices per rank.
    EXPECT_EQ(sampler->size(), 3u);
    // The shard sampler owns the order, so the loader itself never shuffles.
    EXPECT_FALSE(plan.settings.shuffle);
    EXPECT_TRUE(plan.settings.drop_last);
  }
}

TEST(BuildDataloaderDistributed, RefusesAGivenSamplerAfterTheWarning) {
  FakeGroup group;
  testing::internal::CaptureStdout();
  EXPECT_ERROR(
      detail::plan_loader_with(
          10, 2, 4, {.sampler = std::make_shared<SequentialSampler>(10), .distributed = true},
          group.queries()),
      ValueError,
      "source_balance/class_balance cannot be combined with distributed training yet: "
      "WeightedRandomSampler and DistributedSampler cannot both own the index stream. Set "
      "them to 0 for multi-GPU runs, or train on one GPU.");
  // The oversubscription warning is printed before the given sampler is refused.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), WARNING_8_CPUS);
}

TEST(BuildDataloaderDistributed, UnknownDeviceFailsBeforeAnything) {
  FakeGroup group;
  testing::internal::CaptureStdout();
  // The bad device is reported even though micro_batch is 0, so the device check comes before the
  // count checks and before any query.
  EXPECT_THROW(detail::plan_loader_with(10, 0, 4,
                                        {.sampler = std::make_shared<SequentialSampler>(10),
                                         .device = "no-such-device",
                                         .distributed = true},
                                        group.queries()),
               c10::Error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(group.calls.empty());
}

// ---- the shard sampler ----

TEST(DistributedSampler, ShardsAreDisjointAndEqual) {
  for (const bool shuffle : {false, true}) {
    std::vector<Indices> shards;
    for (std::int64_t rank = 0; rank < 3; ++rank) {
      DistributedSampler sampler(10, 3, rank, shuffle);
      sampler.set_epoch(4);
      shards.push_back(sampler.indices());
    }
    std::set<std::size_t> all;
    for (const Indices& s : shards) {
      EXPECT_EQ(s.size(), 3u);
      all.insert(s.begin(), s.end());
    }
    EXPECT_EQ(all.size(), 9u);
    if (!shuffle) {
      EXPECT_EQ(shards[1], (Indices{1, 4, 7}));
    }
  }
}

TEST(DistributedSampler, OrderFollowsTheEpochOnly) {
  // Shuffling is on by default here, since changing the epoch changes the order.
  DistributedSampler a(50, 2, 0), b(50, 2, 0);
  at::manual_seed(1);
  const Indices epoch0 = a.indices();
  at::manual_seed(2);  // the global generator plays no part
  EXPECT_EQ(b.indices(), epoch0);
  a.set_epoch(1);
  EXPECT_NE(a.indices(), epoch0);
  a.set_epoch(0);
  EXPECT_EQ(a.indices(), epoch0);
}

TEST(DistributedSampler, RefusesABadRank) {
  // Valid ranks run from 0 to num_replicas - 1.
  EXPECT_ERROR(DistributedSampler(10, 2, 2), ValueError, "rank 2 is outside the interval [0, 1]");
  EXPECT_ERROR(DistributedSampler(10, 2, -1), ValueError, "rank -1 is outside the interval [0, 1]");
  EXPECT_ERROR(DistributedSampler(10, 0, 0), ValueError, "num_replicas must be at least 1, got 0");
}

// ---- worker seeding ----

TEST(WorkerSeed, AddsTheWorkerIndexModulo2To32) {
  struct Case {
    std::uint64_t initial;
    std::int64_t worker;
    std::uint32_t seed;
  };
  // 4294967295 + 1 is 2^32 and gives 0. 2^32 + 7 + 2 gives 9. 2^64 - 1 + 2 wraps to 1 in 64 bits
  // and stays 1 after the reduction.
  const Case cases[] = {
      {5, 0, 5},
      {5, 1, 6},
      {4294967295u, 1, 0},
      {4294967296u + 7, 2, 9},
      {18446744073709551615u, 2, 1},  // the sum passes 2^64
  };
  for (const Case& c : cases) EXPECT_EQ(detail::worker_seed(c.initial, c.worker), c.seed);
}

TEST(WorkerInit, SeedsTheThreadsGeneratorsFromTheInitialSeed) {
  at::manual_seed(41);  // outside a worker the default generator's seed counts
  // Base seed 41 plus worker 1 gives 42 for both the NumPy-style and the std generators.
  detail::worker_init(1);
  utils::RandomState expected(42);
  EXPECT_EQ(utils::np_random().random(), expected.random());
  EXPECT_EQ(utils::std_random()(), std::mt19937_64(42)());
}

}  // namespace
}  // namespace nemrak::engine
