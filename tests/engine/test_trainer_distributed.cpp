// The trainer's data-parallel run with two processes on loopback.
#include <gtest/gtest.h>
#include <torch/serialize.h>

#include <filesystem>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "nemrak/engine/ddp.hpp"
#include "nemrak/engine/distributed.hpp"
#include "nemrak/engine/trainer.hpp"
#include "nemrak/models/batchnorm.hpp"
#include "output_dir.hpp"
#include "ranks.hpp"
#include "trainer_test_util.hpp"

namespace nemrak::engine {
namespace {

namespace fs = std::filesystem;

at::Tensor flat(const std::vector<at::Tensor>& tensors) {
  std::vector<at::Tensor> parts;
  for (const auto& t : tensors) parts.push_back(t.detach().reshape({-1}));
  return at::cat(parts);
}

// Four square images per process; those of rank 1 carry no mask instance, so
// only rank 0 runs the refine head.
DataLoader<data::Batch> shard(std::int64_t r) {
  test::ItemList list;
  for (std::int64_t i = 0; i < 4; ++i) {
    data::DatasetItem it = test::square_item(4 * r + i);
    if (r == 1) {
      it.mask_valid = at::zeros({1}, at::kBool);
      it.has_polygon = false;
    }
    list.items.push_back(std::move(it));
  }
  return build_dataloader(std::move(list), 1, 0, data::collate,
                          {.shuffle = false, .device = std::string("cpu")});
}

Trainer make_trainer(std::int64_t r, const fs::path& run_dir) {
  torch::manual_seed(10 + static_cast<std::uint64_t>(r));  // weights differ until the broadcast
  auto net = test::tiny_model();
  auto crit = test::tiny_criterion(*net);
  auto cfg = test::tiny_train_cfg();
  cfg["accum"] = 2;
  cfg["patience"] = 1;
  // Validation runs on rank 0 alone and gets worse after the first check.
  int calls = 0;
  ValFn val = [calls](models::MultiTaskNet&) mutable { return 1.0 / ++calls; };
  return Trainer(
      net, crit, cfg, run_dir, test::json::object(),
      {.device = c10::Device("cpu"), .val_fn = val, .distributed = true, .sync_bn = true});
}

TEST(Ranks, Training) {
  NEMRAK_RANKS_ONLY();
  test::join_ranks();
  const std::int64_t r = rank();
  const fs::path dir = test::rank_dir();
  std::vector<at::Tensor> out;

  Trainer t = make_trainer(r, dir / ("run" + std::to_string(r)));
  ASSERT_TRUE(t.distributed);
  ASSERT_NE(t.model.get(), t.core.get());
  // Synchronised batch norm everywhere but in the refine head.
  for (const auto& item : t.core->named_modules()) {
    if (auto* bn = dynamic_cast<models::BatchNorm2dImpl*>(item.value().get())) {
      EXPECT_EQ(bn->sync, !item.key().starts_with("refine.")) << item.key();
    }
  }
  // The refine head, kept out of the wrapper, still starts as rank 0's.
  out.push_back(flat(t.core->refine->parameters()));

  // A refine gradient on rank 0 only becomes its half on both.
  ASSERT_FALSE(t._manual_sync.empty());
  if (r == 0) t._manual_sync[0].mutable_grad() = at::full_like(t._manual_sync[0], 2.0);
  t._sync_external_grads();
  for (std::size_t k = 0; k < t._manual_sync.size(); ++k) {
    const at::Tensor& p = t._manual_sync[k];
    ASSERT_TRUE(p.grad().defined()) << k;
    EXPECT_TRUE(p.grad().equal(at::full_like(p, k == 0 ? 1.0 : 0.0))) << k;
  }
  t.core->zero_grad(true);

  // Rank 1 never runs the refine head; validation gets worse after epoch 0, so
  // patience 1 stops both processes after epoch 1.
  auto loader = shard(r);
  t.fit(loader, 5);
  EXPECT_EQ(t.epoch, 1);
  out.push_back(flat(t.core->parameters()));
  std::vector<at::Tensor> shared_buffers;  // the refine head keeps per-process statistics
  for (const auto& b : t.core->named_buffers()) {
    if (!b.key().starts_with("refine.")) shared_buffers.push_back(b.value().to(at::kDouble));
  }
  out.push_back(flat(shared_buffers));

  // Both processes resume from rank 0's last checkpoint and train one more epoch alike.
  broadcast_float(0.0);  // rank 0 has written it
  Trainer again = make_trainer(r, dir / ("resumed" + std::to_string(r)));
  again.resume(dir / "run0" / "last.pt");
  EXPECT_EQ(again.epoch, 2);
  again.fit(loader, 3);
  EXPECT_EQ(again.epoch, 2);
  out.push_back(flat(again.core->parameters()));

  torch::save(out, (dir / ("rank" + std::to_string(r) + ".pt")).string());
  destroy_process_group();
}

TEST(TrainerDistributed, TwoProcessesTrainInLockStep) {
  if (test::running_as_rank()) GTEST_SKIP();
  const fs::path dir = test::fresh_test_dir("engine_trainer_distributed");
  auto result = test::run_ranks("Ranks.Training", 2, dir);
  ASSERT_EQ(result.exit_code, 0) << result.message;
  std::vector<at::Tensor> r0, r1;
  torch::load(r0, (dir / "rank0.pt").string());
  torch::load(r1, (dir / "rank1.pt").string());
  ASSERT_EQ(r0.size(), 4u);
  ASSERT_EQ(r1.size(), 4u);
  const char* what[] = {"refine head at the start", "weights after fit", "buffers after fit",
                        "weights after resuming"};
  for (std::size_t k = 0; k < r0.size(); ++k) {
    EXPECT_TRUE(r0[k].equal(r1[k])) << what[k];
  }
  // Only rank 0 writes the log and the checkpoints.
  for (const char* name : {"log.csv", "last.pt", "best.pt"}) {
    EXPECT_TRUE(fs::exists(dir / "run0" / name)) << name;
    EXPECT_FALSE(fs::exists(dir / "run1" / name)) << name;
  }
}

}  // namespace
}  // namespace nemrak::engine
