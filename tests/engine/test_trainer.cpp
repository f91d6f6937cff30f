/*
 * Tests Trainer: reading the train section of the config with its defaults and conversions,
 * _optimizer_step, and saving and resuming. The step test cases cover the scheduled rate,
 * gradient-norm clipping, skipping non-finite steps with or without the scaler, and the counters
 * each path moves. The helpers build a CPU trainer of the tiny model, run a forward and backward
 * pass as the loop does, and write known gradients and parameter snapshots.
 */
#include "nemrak/engine/trainer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "engine/trainer_test_util.hpp"
#include "expect_error.hpp"
#include "nemrak/engine/checkpoint.hpp"
#include "nemrak/models/batchnorm.hpp"
#include "nemrak/utils/normalize.hpp"
#include "nemrak/utils/warn.hpp"
#include "output_dir.hpp"

namespace nemrak::engine {
namespace {

using test::json;

// The resume tests call this first, before any trainer writes its checkpoints.
std::filesystem::path dir() { return test::fresh_test_dir("trainer"); }

// A CPU trainer of the tiny model writing into the running test's folder; the
// no-CUDA notice it prints is dropped.
Trainer make_trainer(json cfg = test::tiny_train_cfg()) {
  auto model = test::tiny_model();
  auto criterion = test::tiny_criterion(*model);
  // The train section is also nested under "train" to form the full config handed to the trainer.
  const json full{{"train", cfg}};
  testing::internal::CaptureStdout();
  try {
    Trainer t(model, criterion, std::move(cfg), test::test_dir("trainer") / "run", full,
              {.device = c10::Device("cpu")});
    testing::internal::GetCapturedStdout();
    return t;
  } catch (...) {
    // Releasing the capture before rethrowing keeps a throwing constructor from leaving stdout
    // captured, which the EXPECT_ERROR cases below depend on.
    testing::internal::GetCapturedStdout();
    throw;
  }
}

// One forward and backward pass of a collated batch, as the training loop runs it.
void accumulate(Trainer& t, const data::Batch& batch) {
  t.model->train();
  auto [loss, stats] = t.criterion->forward(t.model->forward(utils::normalize(batch.img)), batch);
  // Dividing by accum makes accumulated gradients an average over micro-batches. A disabled scaler
  // passes the loss through unchanged.
  t.scaler->scale(loss / static_cast<double>(t.accum)).backward();
}

data::Batch two_squares(std::int64_t first = 0) {
  return data::collate({test::square_item(first), test::square_item(first + 1)});
}

// Sets every gradient of `t.core` to zero except the first parameter's, whose
// gradient holds `values` spread over its elements (total norm as given).
void set_gradients(Trainer& t, double first_value) {
  // Only one element is nonzero, so the total gradient norm equals |first_value|: 25 gives a norm
  // of 25.
  bool first = true;
  for (auto& p : t.core->parameters()) {
    p.mutable_grad() = torch::zeros_like(p);
    if (first) p.mutable_grad().view(-1)[0] = first_value;
    first = false;
  }
}

std::vector<at::Tensor> snapshot(const torch::nn::Module& m) {
  std::vector<at::Tensor> out;
  // Detached clones, so later steps cannot change a snapshot.
  for (const auto& p : m.parameters()) out.push_back(p.detach().clone());
  return out;
}

bool same(const std::vector<at::Tensor>& a, const std::vector<at::Tensor>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Exact equality: the resume and skip checks demand bit-for-bit identical tensors.
    if (!torch::equal(a[i], b[i])) return false;
  }
  return true;
}

TEST(Trainer, ConstructionReadsTheTrainingSectionWithItsDefaults) {
  const auto run_dir = dir() / "a" / "b";
  auto model = test::tiny_model();
  testing::internal::CaptureStdout();
  // Only lr0 and weight_decay are given, so every other setting takes its default.
  Trainer t(model, test::tiny_criterion(*model), json{{"lr0", 0.001}, {"weight_decay", 0.0005}},
            run_dir, json{{"model", test::tiny_model_cfg()}},
            {.device = c10::Device("cpu"), .distributed = true, .sync_bn = true});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), test::NO_CUDA);
  EXPECT_TRUE(std::filesystem::is_directory(run_dir));
  EXPECT_EQ(t.device, c10::Device("cpu"));
  // Asking for a distributed run without a process group falls back to a single process.
  EXPECT_FALSE(t.distributed);  // no process group
  // Unwrapped, model and core are the same object.
  EXPECT_EQ(t.model, t.core);
  EXPECT_EQ(t.core.get(), static_cast<models::MultiTaskNet*>(model.get()));
  EXPECT_TRUE(t._manual_sync.empty());
  for (const auto& m : t.core->modules()) {  // sync_bn has no effect outside distributed runs
    if (auto* bn = dynamic_cast<models::BatchNorm2dImpl*>(m.get())) {
      EXPECT_FALSE(bn->sync);
    }
  }
  EXPECT_EQ(t.accum, 1);
  EXPECT_EQ(t.grad_clip, 10.0);
  EXPECT_EQ(t.val_every, 5);
  EXPECT_EQ(t.patience, 0);
  EXPECT_EQ(t.checks_since_best, 0);
  EXPECT_FALSE(t.amp_dtype.has_value());
  EXPECT_FALSE(t.scaler->is_enabled());
  EXPECT_EQ(t.optimizer->param_groups().size(), 2u);
  EXPECT_DOUBLE_EQ(t.optimizer->param_groups()[0].options().get_lr(), 0.001);
  EXPECT_EQ(t.ema->decay, 0.9999);
  EXPECT_EQ(t.epoch, 0);
  EXPECT_EQ(t.opt_step, 0);
  EXPECT_EQ(t.skipped_steps, 0);
  EXPECT_EQ(t.best_fitness, -std::numeric_limits<double>::infinity());
  // No schedule exists until fit installs one.
  EXPECT_FALSE(t.lr_fn);
}

// val_every values of 0 and −3 become 1, while accum 0 stays 0. The string "4" becomes 4, patience
// 2.7 truncates to 2 and grad_clip 3 becomes 3.0. Erasing val_every lets the third case see its
// default of 5.
TEST(Trainer, EntriesAreConvertedAsGiven) {
  struct Case {
    json entries;
    std::int64_t accum, val_every, patience;
    double grad_clip;
  } cases[] = {
      {{{"val_every", 0}}, 1, 1, 0, 10.0},
      {{{"val_every", -3}, {"accum", 0}}, 0, 1, 0, 10.0},
      {{{"accum", "4"}, {"patience", 2.7}, {"grad_clip", 3}}, 4, 5, 2, 3.0},
  };
  for (const auto& c : cases) {
    json cfg = test::tiny_train_cfg();
    cfg.erase("val_every");
    cfg.update(c.entries);
    const Trainer t = make_trainer(cfg);
    EXPECT_EQ(t.accum, c.accum) << c.entries;
    EXPECT_EQ(t.val_every, c.val_every) << c.entries;
    EXPECT_EQ(t.patience, c.patience) << c.entries;
    EXPECT_EQ(t.grad_clip, c.grad_clip) << c.entries;
  }
}

TEST(Trainer, ConstructionRefusesMissingRatesAndClipsThatDestroyGradients) {
  json no_lr = test::tiny_train_cfg();
  no_lr.erase("lr0");
  EXPECT_ERROR(make_trainer(no_lr), KeyError, "lr0");
  json no_decay = test::tiny_train_cfg();
  no_decay.erase("weight_decay");
  EXPECT_ERROR(make_trainer(no_decay), KeyError, "weight_decay");
  // Zero, negative and NaN clips are all refused, with the value printed as shown.
  for (const auto& [clip, text] : std::vector<std::pair<json, std::string>>{
           {0, "0.0"}, {-1.5, "-1.5"}, {std::nan(""), "nan"}}) {
    json cfg = test::tiny_train_cfg();
    cfg["grad_clip"] = clip;
    EXPECT_ERROR(make_trainer(cfg), ValueError, "grad_clip must be positive, got " + text);
  }
}

TEST(TrainerStep, TheScheduledRateGoesIntoEveryGroup) {
  json cfg = test::tiny_train_cfg();
  cfg["lr0"] = 0.001;
  Trainer t = make_trainer(cfg);
  // Stepping without lr_fn throws rather than using a rate.
  EXPECT_ERROR(t._optimizer_step(), TypeError,
               "no learning-rate schedule: fit installs it before the first step");
  std::vector<std::int64_t> asked;
  t.lr_fn = [&](std::int64_t s) {
    asked.push_back(s);
    return s == 0 ? 0.1 : 1.0;
  };
  set_gradients(t, 1.0);
  // lr_fn is asked with the step count before it is incremented, here 0, and its factor 0.1 scales
  // lr0 0.001 to 1e-4 in both groups. The step then bumps opt_step, updates the EMA once and
  // leaves every gradient undefined.
  t._optimizer_step();
  for (const auto& g : t.optimizer->param_groups()) EXPECT_DOUBLE_EQ(g.options().get_lr(), 1e-4);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(t.opt_step, 1);
  EXPECT_EQ(t.ema->updates, 1);
  for (const auto& p : t.core->parameters()) EXPECT_FALSE(p.grad().defined());
}

// AdamW's first moment after one step is (1 - beta1) times the gradient it saw.
TEST(TrainerStep, ClipsTheTotalGradientNorm) {
  // A norm of 25 is clipped to the default grad_clip of 10, while 9 passes unchanged. AdamW's
  // first moment is 0.1 × the gradient, so its norm divided by 0.1 recovers the gradient norm
  // seen.
  for (const auto& [norm, seen] :
       std::vector<std::pair<double, double>>{{25.0, 10.0}, {9.0, 9.0}}) {
    Trainer t = make_trainer();
    t.lr_fn = [](std::int64_t) { return 1.0; };
    set_gradients(t, norm);
    t._optimizer_step();
    double sq = 0.0;
    for (const auto& p : t.core->parameters()) {
      // AdamW state is keyed by the string form of the tensor's impl pointer.
      const auto& state = t.optimizer->state().at(c10::guts::to_string(p.unsafeGetTensorImpl()));
      const auto& m = static_cast<torch::optim::AdamWParamState&>(*state).exp_avg();
      sq += m.pow(2).sum().item<double>();
    }
    EXPECT_NEAR(std::sqrt(sq) / 0.1, seen, 1e-4) << norm;
  }
}

// Without loss scaling a NaN or infinite gradient would reach every weight,
// the EMA model and the checkpoints: the step is skipped instead.
TEST(TrainerStep, NonFiniteGradientIsSkippedWithAWarning) {
  Trainer t = make_trainer();
  std::vector<std::int64_t> asked;
  t.lr_fn = [&](std::int64_t s) {
    asked.push_back(s);
    return 1.0;
  };
  const auto before = snapshot(*t.core);
  const auto ema_before = snapshot(*t.ema->ema);
  WarningCapture warnings;
  set_gradients(t, std::numeric_limits<double>::quiet_NaN());
  t._optimizer_step();
  set_gradients(t, std::numeric_limits<double>::infinity());
  t._optimizer_step();
  // Both messages name step 0 because skipped steps do not advance opt_step.
  EXPECT_EQ(warnings.texts(),
            (std::vector<std::string>{
                "non-finite gradient norm (nan) at optimizer step 0: step skipped",
                "non-finite gradient norm (inf) at optimizer step 0: step skipped"}));
  EXPECT_TRUE(same(snapshot(*t.core), before));
  EXPECT_TRUE(same(snapshot(*t.ema->ema), ema_before));
  EXPECT_EQ(t.opt_step, 0);
  EXPECT_EQ(t.skipped_steps, 2);
  EXPECT_EQ(t.ema->updates, 0);
  for (const auto& p : t.core->parameters()) EXPECT_FALSE(p.grad().defined());
  set_gradients(t, 1.0);
  t._optimizer_step();
  // The schedule is still asked on each skipped step, always at step 0, so the rate is set before
  // the finite check.
  EXPECT_EQ(asked, (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(t.opt_step, 1);
}

// The float16 path: the scaler finds the overflow, lowers its scale and the
// schedule stays where it was.
TEST(TrainerStep, ScalerSkipHoldsTheSchedule) {
  Trainer t = make_trainer();
  // An enabled scaler takes over the check: it detects the infinity itself, so no warning is
  // issued.
  t.scaler = std::make_unique<GradScaler>(true, GradScalerOptions{.init_scale = 1024.0});
  std::vector<std::int64_t> asked;
  t.lr_fn = [&](std::int64_t s) {
    asked.push_back(s);
    return 1.0;
  };
  const auto before = snapshot(*t.core);
  set_gradients(t, std::numeric_limits<double>::infinity());
  WarningCapture warnings;
  t._optimizer_step();
  EXPECT_EQ(warnings.count(), 0u);
  EXPECT_TRUE(same(snapshot(*t.core), before));
  // Backoff halves 1024 to 512, and the skip still counts in skipped_steps.
  EXPECT_EQ(t.scaler->get_scale(), 512.0);
  EXPECT_EQ(t.opt_step, 0);
  EXPECT_EQ(t.skipped_steps, 1);
  EXPECT_EQ(t.ema->updates, 0);
  set_gradients(t, 1.0);
  t._optimizer_step();
  EXPECT_EQ(t.opt_step, 1);
  EXPECT_EQ(t.skipped_steps, 1);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{0, 0}));
}

// A run saved after two steps and resumed in a fresh trainer takes the next
// step exactly as the uninterrupted run does (given the same torch generator
// state, which the tag dropout, the mask subsample and the ROI jitter draw from).
TEST(TrainerResume, ContinuesAtTheNextEpochBitForBit) {
  dir();
  Trainer a = make_trainer();
  // Rates 1, 1/2, 1/3 for steps 0, 1, 2 make the resumed rate depend on opt_step being restored.
  a.lr_fn = [](std::int64_t s) { return 1.0 / (1.0 + s); };
  for (std::int64_t i = 0; i < 2; ++i) {
    accumulate(a, two_squares(2 * i));
    a._optimizer_step();
  }
  a.epoch = 9;
  a.checks_since_best = 3;
  a._save("last.pt");
  const auto path = a.run_dir / "last.pt";

  Trainer b = make_trainer();
  // The schedule is not read from the checkpoint, and _optimizer_step throws without one.
  b.lr_fn = a.lr_fn;
  testing::internal::CaptureStdout();
  b.resume(path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "resumed from " + path.string() + " at epoch 10\n");
  // Resuming starts at the saved epoch plus one, 9 → 10, and restores opt_step and the EMA count.
  // checks_since_best comes back as 0 although 3 was saved.
  EXPECT_EQ(b.epoch, 10);
  EXPECT_EQ(b.opt_step, 2);
  EXPECT_EQ(b.best_fitness, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(b.checks_since_best, 0);
  EXPECT_EQ(b.ema->updates, 2);

  for (Trainer* t : {&a, &b}) {
    // The same seed before each pass gives both trainers the same random draws.
    torch::manual_seed(5);
    accumulate(*t, two_squares(7));
    t->_optimizer_step();
  }
  EXPECT_TRUE(same(snapshot(*a.core), snapshot(*b.core)));
  EXPECT_TRUE(same(snapshot(*a.ema->ema), snapshot(*b.ema->ema)));
  // Both groups get rate lr0 × 1/3 from step 2. Group 1 is compared here.
  EXPECT_EQ(a.optimizer->param_groups()[1].options().get_lr(),
            b.optimizer->param_groups()[1].options().get_lr());
}

TEST(TrainerResume, BestFitnessIsOptionalTheCountersAreNot) {
  dir();
  Trainer a = make_trainer();
  a.best_fitness = 0.25;
  a._save("best.pt");
  const auto path = a.run_dir / "best.pt";
  Trainer b = make_trainer();
  testing::internal::CaptureStdout();
  b.resume(path);
  // A saved best fitness is restored.
  EXPECT_EQ(b.best_fitness, 0.25);

  CheckpointMap map = read_checkpoint(path);
  (void)map.erase("best_fitness");
  write_checkpoint(path, map);
  b.best_fitness = 1.0;
  b.resume(path);
  // A missing entry resets best_fitness to −infinity rather than keeping the trainer's 1.0.
  EXPECT_EQ(b.best_fitness, -std::numeric_limits<double>::infinity());

  (void)map.erase("epoch");
  write_checkpoint(path, map);
  // epoch, by contrast, is required.
  EXPECT_ERROR(b.resume(path), KeyError, "epoch");
  // Releases the capture opened before the first resume.
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace nemrak::engine
