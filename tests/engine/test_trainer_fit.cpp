/*
 * Tests Trainer::fit on the tiny model on CPU: optimizer steps per accumulation window, the
 * console and log.csv formats, epochs with no batches, the validation schedule, best and last
 * checkpoints, patience-based early stopping, and resumed runs appending to the log. Further tests
 * check that the logged loss matches the weighted components, that a bad accum value is refused,
 * and what is left behind when a loader or batch hook throws mid-run. The helpers build a trainer
 * from the tiny train config with keys overridden, run fit under stdout capture, and script the
 * fitness values a validation function returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/trainer_test_util.hpp"
#include "expect_error.hpp"
#include "nemrak/engine/checkpoint.hpp"
#include "nemrak/engine/trainer.hpp"
#include "nemrak/utils/pyjson.hpp"
#include "nemrak/utils/warn.hpp"
#include "output_dir.hpp"

namespace nemrak::engine {
namespace {

using test::json;

// Log rows end in CRLF; the tests compare them byte for byte against this header.
const std::string HEADER = "epoch,step,lr,loss,components,sec\r\n";

// Binary mode keeps the '\r' bytes, so exact CRLF content can be compared.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A CPU trainer of the tiny model in `run_dir`.
std::unique_ptr<Trainer> make_trainer(const std::filesystem::path& run_dir,
                                      json cfg = json::object(), ValFn val_fn = nullptr) {
  // json::update overwrites the tiny config's keys with those in `cfg`. The full config handed
  // over is just {"train": train}.
  json train = test::tiny_train_cfg();
  train.update(cfg);
  auto model = test::tiny_model();
  auto criterion = test::tiny_criterion(*model);
  testing::internal::CaptureStdout();  // the no-CUDA notice
  auto t = std::make_unique<Trainer>(
      model, criterion, train, run_dir, json{{"train", train}},
      TrainerOptions{.device = c10::Device("cpu"), .val_fn = std::move(val_fn)});
  testing::internal::GetCapturedStdout();
  return t;
}

// fit() with its standard output returned.
std::string fit(Trainer& t, DataLoader<data::Batch>& loader, std::int64_t epochs) {
  testing::internal::CaptureStdout();
  try {
    t.fit(loader, epochs);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// A validation function that returns the scripted values in turn and records
// which model it was given.
struct Script {
  std::vector<double> values;
  std::shared_ptr<std::vector<const void*>> seen = std::make_shared<std::vector<const void*>>();
  ValFn fn() const {
    return [values = values, seen = seen](models::MultiTaskNet& m) {
      seen->push_back(&m);
      return values.at(seen->size() - 1);
    };
  }
};

TEST(TrainerFit, OptimizerStepsPerEpochFollowTheAccumulationWindows) {
  struct Case {
    std::int64_t batches, accum, steps;
  } cases[] = {{4, 1, 4}, {5, 2, 3}, {3, 4, 1}};
  for (const auto& c : cases) {
    const auto run_dir = test::fresh_test_dir("trainer_fit", std::to_string(c.accum));
    auto t = make_trainer(run_dir, {{"accum", c.accum}});
    auto loader = test::square_loader(c.batches);
    fit(*t, loader, 1);
    EXPECT_EQ(t->opt_step, c.steps) << c.batches << "/" << c.accum;
    EXPECT_EQ(t->epoch, 0);
    // No parameter keeps a defined gradient after the epoch's final step.
    for (const auto& p : t->core->parameters()) EXPECT_FALSE(p.grad().defined());
  }
}

TEST(TrainerFit, LogAndConsoleLinesOfTrainedEpochs) {
  const auto run_dir = test::fresh_test_dir("trainer_fit");
  auto t = make_trainer(run_dir, {{"accum", 2}});
  auto loader = test::square_loader(3);
  const auto out = test::lines_of(fit(*t, loader, 2));
  ASSERT_EQ(out.size(), 2u);
  // Console format: the epoch is padded to width 4, the loss has 4 decimals, the lr has 3
  // significant digits, seconds are whole, and component values have 3 decimals. The log row has a
  // 5-decimal loss and 1-decimal seconds and keeps its trailing '\r'.
  const std::regex line(
      R"(epoch   ([01])  loss (\d+\.\d{4})  lr (\d\.\d\de-0\d)  (\d+)s  (cls=\d+\.\d{3} box=\d+\.\d{3} .*num_pos=\d+\.\d{3}.*))");
  const std::regex row(R"(([01]),([24]),([0-9.e-]+),(\d+\.\d{5}),(cls=[^,\r\n]*),(\d+\.\d)\r)");
  const auto rows = test::lines_of(read_bytes(run_dir / "log.csv"));
  ASSERT_EQ(rows.size(), 3u);
  // lines_of evidently splits on '\n' only, since appending '\n' to the first line reproduces the
  // CRLF header.
  EXPECT_EQ(rows[0] + "\n", HEADER);
  for (int e = 0; e < 2; ++e) {
    std::smatch lm, rm;
    ASSERT_TRUE(std::regex_match(out[e], lm, line)) << out[e];
    ASSERT_TRUE(std::regex_match(rows[e + 1], rm, row)) << rows[e + 1];
    EXPECT_EQ(lm[1], std::to_string(e));
    EXPECT_EQ(rm[2], std::to_string(2 * (e + 1)));  // two steps per epoch
    EXPECT_EQ(lm[5], rm[5]);                        // the same components text
    // The console rounds the loss to 4 decimals and the lr to 3 significant digits, hence
    // tolerances of 1e-4 and 1 percent.
    EXPECT_NEAR(std::stod(lm[2]), std::stod(rm[4]), 1e-4);
    EXPECT_NEAR(std::stod(lm[3]), std::stod(rm[3]), std::stod(rm[3]) * 1e-2);
  }
  // Without validation the fitness is the negated loss: both epochs improved or not.
  EXPECT_TRUE(std::filesystem::exists(run_dir / "best.pt"));
  EXPECT_EQ(load_checkpoint(run_dir / "last.pt").epoch, 1);
}

// An empty loader trains nothing: the epoch still logs, validates and saves,
// and a warning says so.
TEST(TrainerFit, EmptyLoaderEpochHasZeroLossAndNoComponents) {
  const auto run_dir = test::fresh_test_dir("trainer_fit");
  // With lr0 = 1e-5 the console prints 1.00e-05 and the log prints 1e-05.
  auto t = make_trainer(run_dir, {{"lr0", 0.00001}});
  auto loader = test::square_loader(0);
  WarningCapture warnings;
  const std::string out = fit(*t, loader, 2);
  // With no batches the loss is 0, the components text is empty (the line ends in two spaces) and
  // the time is 0s.
  EXPECT_EQ(out,
            "epoch   0  loss 0.0000  lr 1.00e-05  0s  \n"
            "epoch   1  loss 0.0000  lr 1.00e-05  0s  \n");
  EXPECT_EQ(read_bytes(run_dir / "log.csv"),
            HEADER + "0,0,1e-05,0.00000,,0.0\r\n" + "1,0,1e-05,0.00000,,0.0\r\n");
  EXPECT_EQ(warnings.texts(),
            (std::vector<std::string>{
                "epoch 0: the training loader yielded no batches; nothing was trained",
                "epoch 1: the training loader yielded no batches; nothing was trained"}));
  // -0.0 beats minus infinity once; the second epoch's equal fitness does not.
  EXPECT_EQ(load_checkpoint(run_dir / "best.pt").epoch, 0);
  EXPECT_EQ(load_checkpoint(run_dir / "last.pt").epoch, 1);
  // The stored best is -0.0, the negation of a zero loss; signbit shows that the negation
  // happened.
  EXPECT_EQ(t->best_fitness, 0.0);
  EXPECT_TRUE(std::signbit(t->best_fitness));
  // The second epoch matched the best without beating it, so one check counts without improvement.
  EXPECT_EQ(t->checks_since_best, 1);
  EXPECT_EQ(t->opt_step, 0);
}

TEST(TrainerFit, ValidationEveryFifthEpochAndInTheLast) {
  const auto run_dir = test::fresh_test_dir("trainer_fit");
  // The three values are consumed at zero-based epochs 4 and 9 (every fifth) and 11 (the last of
  // 12).
  Script script{{0.5, 0.25, 0.75}};
  auto t = make_trainer(run_dir, {{"val_every", 5}}, script.fn());
  auto loader = test::square_loader(0);
  WarningCapture warnings;
  std::vector<std::string> val;
  for (const auto& l : test::lines_of(fit(*t, loader, 12))) {
    if (l.find("val") != std::string::npos) val.push_back(l);
  }
  EXPECT_EQ(val, (std::vector<std::string>{"epoch   4  val fitness 0.5000  (best 0.5000)",
                                           "epoch   9  val fitness 0.2500  (best 0.5000)",
                                           "epoch  11  val fitness 0.7500  (best 0.7500)"}));
  ASSERT_EQ(script.seen->size(), 3u);
  // Validation always receives the EMA copy of the model, not the trained core.
  for (const void* m : *script.seen) EXPECT_EQ(m, t->ema->ema.get());
  EXPECT_EQ(load_checkpoint(run_dir / "best.pt").epoch, 11);
  EXPECT_EQ(t->best_fitness, 0.75);
  // The final check improved the best, so the counter is back at zero.
  EXPECT_EQ(t->checks_since_best, 0);
  EXPECT_EQ(t->epoch, 11);
}

// Equal and NaN fitness count as checks without improvement.
TEST(TrainerFit, EarlyStopAfterPatienceChecksWithoutStrictImprovement) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto run_dir = test::fresh_test_dir("trainer_fit");
  // With validation each epoch the fitness goes 0.5 (best), 0.7 (best), 0.7 (equal, one check) and
  // NaN (two checks). Patience 2 then stops after epoch 3, so 0.9 is never read.
  Script script{{0.5, 0.7, 0.7, nan, 0.9}};
  auto t = make_trainer(run_dir, {{"patience", 2}}, script.fn());
  auto loader = test::square_loader(0);
  WarningCapture warnings;
  const auto out = test::lines_of(fit(*t, loader, 10));
  // Four loss lines, four val lines and the early-stop line make nine.
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out[5], "epoch   2  val fitness 0.7000  (best 0.7000)");
  EXPECT_EQ(out[7], "epoch   3  val fitness nan  (best 0.7000)");
  EXPECT_EQ(out[8], "early stop at epoch 3: no val improvement in 2 checks");
  EXPECT_EQ(t->epoch, 3);
  EXPECT_EQ(load_checkpoint(run_dir / "best.pt").epoch, 1);
  EXPECT_EQ(load_checkpoint(run_dir / "last.pt").epoch, 3);
  // The header plus the four trained epochs.
  EXPECT_EQ(test::lines_of(read_bytes(run_dir / "log.csv")).size(), 5u);
}

// Without a validation function the fitness is the negated loss, which stays -0.0 on an empty
// loader. The counter reaches 2 over three epochs, yet patience 1 never stops the run.
TEST(TrainerFit, WithoutValidationPatienceNeverStops) {
  const auto run_dir = test::fresh_test_dir("trainer_fit");
  auto t = make_trainer(run_dir, {{"patience", 1}});
  auto loader = test::square_loader(0);
  WarningCapture warnings;
  fit(*t, loader, 3);
  EXPECT_EQ(t->epoch, 2);
  EXPECT_EQ(t->checks_since_best, 2);
}

TEST(TrainerFit, FinishedRunOnlyWritesTheHeaderAndResumedRunsAppend) {
  const auto run_dir = test::fresh_test_dir("trainer_fit");
  auto t = make_trainer(run_dir);
  auto loader = test::square_loader(2);
  // Starting epoch 2 with a target of 2 leaves nothing to train. The log is still opened with its
  // header and lr_fn is set, but no checkpoint is written.
  t->epoch = 2;
  EXPECT_EQ(fit(*t, loader, 2), "");
  EXPECT_EQ(read_bytes(run_dir / "log.csv"), HEADER);
  EXPECT_TRUE(t->lr_fn);
  EXPECT_FALSE(std::filesystem::exists(run_dir / "last.pt"));

  // Two batches with the default accumulation give two steps per epoch. The rerun appends to the
  // existing log without writing a second header.
  t->epoch = 0;
  fit(*t, loader, 1);
  // A fresh trainer on the same directory continues from epoch 1 of last.pt and appends that
  // epoch's row.
  auto resumed = make_trainer(run_dir);
  testing::internal::CaptureStdout();
  resumed->resume(run_dir / "last.pt");
  testing::internal::GetCapturedStdout();
  const auto out = test::lines_of(fit(*resumed, loader, 2));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rfind("epoch   1  loss ", 0), 0u);
  const auto rows = test::lines_of(read_bytes(run_dir / "log.csv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].rfind("0,2,", 0), 0u);
  EXPECT_EQ(rows[2].rfind("1,4,", 0), 0u);
}

// One batch without and one with mask instances: every component is averaged
// over both, in the criterion's order, and the logged loss is their weighted sum.
TEST(TrainerFit, TheLoggedLossIsTheWeightedSumOfTheComponents) {
  const auto run_dir = test::fresh_test_dir("trainer_fit");
  auto t = make_trainer(run_dir);
  test::ItemList list;
  // Item 0 has no valid masks and no polygon. With batch size 1 and no shuffling it forms the
  // first of the two batches.
  list.items = {test::square_item(0), test::square_item(1)};
  list.items[0].mask_valid.fill_(false);
  list.items[0].has_polygon = false;
  auto loader = build_dataloader(std::move(list), 1, 0, data::collate,
                                 {.shuffle = false, .device = std::string("cpu")});
  fit(*t, loader, 1);
  const auto rows = test::lines_of(read_bytes(run_dir / "log.csv"));
  ASSERT_EQ(rows.size(), 2u);
  const std::regex comp_re(R"(([a-z_]+)=(\d+\.\d+))");
  // Dropping the last field removes the seconds. The regex then matches only key=value pairs, so
  // the numeric epoch, step, lr and loss fields are skipped.
  const std::string comps = rows[1].substr(0, rows[1].rfind(','));
  std::vector<std::string> keys;
  double weighted = 0.0;
  for (std::sregex_iterator it(comps.begin(), comps.end(), comp_re), end; it != end; ++it) {
    const std::string k = (*it)[1];
    keys.push_back(k);
    // num_pos is reported alongside the losses but has no weight, so it is left out of the sum.
    if (k != "num_pos") {
      weighted += std::stod((*it)[2]) * utils::py_float(t->criterion->w[k]);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"cls", "box", "mask", "refine", "tag", "num_pos"}));
  // This skips the epoch and step fields. The lr and loss follow, and stod on the part after the
  // next comma stops at the comma that ends the loss.
  const std::string loss = rows[1].substr(rows[1].find(',', rows[1].find(',') + 1) + 1);
  const double logged = std::stod(loss.substr(loss.find(',') + 1));
  // The components are logged rounded, so the recomputed sum only approximately matches the logged
  // loss.
  EXPECT_NEAR(logged, weighted, 0.02);
}

TEST(TrainerFit, AccumulationBelowOneIsRefusedBeforeTheLogOpens) {
  const auto run_dir = test::fresh_test_dir("trainer_fit");
  auto loader = test::square_loader(1);
  auto zero = make_trainer(run_dir, {{"accum", 0}});
  // accum 0 surfaces as a ZeroDivisionError with the message of Python's integer modulo. Both
  // trainers share run_dir, and neither call creates log.csv.
  EXPECT_ERROR(zero->fit(loader, 1), ZeroDivisionError, "integer division or modulo by zero");
  auto negative = make_trainer(run_dir, {{"accum", -2}});
  EXPECT_ERROR(negative->fit(loader, 1), ValueError, "accum must be at least 1, got -2");
  EXPECT_FALSE(std::filesystem::exists(run_dir / "log.csv"));
}

// Items that fail from a given read on: the loader's error leaves a complete
// log of the finished epochs and a loadable last.pt behind.
struct FailingItems {
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  int fail_from = 0;
  std::size_t size() const { return 2; }
  data::DatasetItem get(std::size_t i) const {
    // The counter is incremented before the comparison. With fail_from = 3, reads 1 to 3 succeed
    // and the fourth throws.
    if (++*reads > fail_from) throw OSError("image unreadable");
    return test::square_item(static_cast<std::int64_t>(i));
  }
};

TEST(TrainerFit, AnErrorMidEpochLeavesTheLogAndCheckpointOfFinishedEpochs) {
  const auto run_dir = test::fresh_test_dir("trainer_fit");
  auto t = make_trainer(run_dir);
  auto loader = build_dataloader(FailingItems{.fail_from = 3}, 1, 0, data::collate,
                                 {.shuffle = false, .device = std::string("cpu")});
  // With two items in batches of one, epoch 0 uses reads 1 and 2. Epoch 1 gets read 3 and then
  // fails on read 4, so the run ends during epoch 1.
  EXPECT_ERROR(fit(*t, loader, 3), OSError, "image unreadable");
  EXPECT_EQ(t->epoch, 1);
  const auto rows = test::lines_of(read_bytes(run_dir / "log.csv"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].rfind("0,2,", 0), 0u);
  EXPECT_EQ(load_checkpoint(run_dir / "last.pt").epoch, 0);
}

// The hook sees an epoch's micro-batches start, advance and end before the
// epoch's line; what it throws ends training with the finished epochs kept.
TEST(TrainerFit, BatchHookFollowsEveryMicroBatchAndCanStopTheRun) {
  const auto run_dir = test::fresh_test_dir("trainer_fit");
  struct Call {
    std::int64_t epoch, done, total;
    bool finished;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  // The hook records every call and throws on the second micro-batch of epoch 1. The exception
  // propagates out of fit.
  const BatchFn hook = [&](std::int64_t epoch, std::int64_t done, std::int64_t total,
                           bool finished) {
    calls.push_back({epoch, done, total, finished});
    if (epoch == 1 && done == 2) throw std::runtime_error("stop");
  };
  json train = test::tiny_train_cfg();
  auto model = test::tiny_model();
  auto criterion = test::tiny_criterion(*model);
  testing::internal::CaptureStdout();
  Trainer t(model, criterion, train, run_dir, json{{"train", train}},
            TrainerOptions{.device = c10::Device("cpu"), .on_batch = hook});
  testing::internal::GetCapturedStdout();
  auto loader = test::square_loader(3);
  EXPECT_THROW(fit(t, loader, 3), std::runtime_error);
  // Each epoch reports done from 0 up to total with finished false, then total once more with
  // finished true. Epoch 1 stops at done 2, where the hook threw.
  const std::vector<Call> expected = {{0, 0, 3, false}, {0, 1, 3, false}, {0, 2, 3, false},
                                      {0, 3, 3, false}, {0, 3, 3, true},  {1, 0, 3, false},
                                      {1, 1, 3, false}, {1, 2, 3, false}};
  EXPECT_TRUE(calls == expected) << calls.size() << " calls";
  // The header plus epoch 0's row; the interrupted epoch 1 is not logged.
  EXPECT_EQ(test::lines_of(read_bytes(run_dir / "log.csv")).size(), 2u);
  EXPECT_EQ(load_checkpoint(run_dir / "last.pt").epoch, 0);
}

}  // namespace
}  // namespace nemrak::engine
