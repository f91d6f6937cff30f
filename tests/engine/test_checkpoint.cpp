/*
 * Tests that a training checkpoint saves and reloads a model's weights and buffers, a two-group
 * AdamW's options and state, the epoch and step counters, a non-finite best fitness, the config
 * with its key order, and the loss scaler's state. Net builds a seeded model and optimizer, step()
 * trains it once, and args()/targets() feed save_checkpoint and load_checkpoint. Other tests edit
 * the raw map from read_checkpoint, write it back with write_checkpoint and check what loading
 * does. Errors must name the file and the entry. A refused load must leave both the model and the
 * optimizer untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <torch/csrc/jit/serialization/pickle.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/modules/linear.h>
#include <torch/optim/adamw.h>

#include "expect_error.hpp"
#include "nemrak/engine/checkpoint.hpp"
#include "nemrak/engine/scaler.hpp"
#include "output_dir.hpp"

namespace nemrak::engine {
namespace {

using json = nlohmann::ordered_json;

// A small network with parameters and buffers, and AdamW over two groups
// (weights with decay, biases and norm parameters without), as training has.
struct Net {
  torch::nn::Sequential seq{torch::nn::Linear(3, 4), torch::nn::BatchNorm1d(4)};
  std::unique_ptr<torch::optim::AdamW> opt;

  explicit Net(int seed) {
    // The module is rebuilt after seeding, so the initial weights depend only on the seed. The one
    // made by the member initializer is thrown away.
    torch::manual_seed(seed);
    seq = torch::nn::Sequential(torch::nn::Linear(3, 4), torch::nn::BatchNorm1d(4));
    std::vector<at::Tensor> decay, no_decay;
    // Only the linear layer's weight decays, so the no-decay group holds three tensors: 0.bias,
    // 1.weight and 1.bias.
    for (const auto& p : seq->named_parameters()) {
      (p.key() == "0.weight" ? decay : no_decay).push_back(p.value());
    }
    std::vector<torch::optim::OptimizerParamGroup> groups;
    groups.emplace_back(decay, std::make_unique<torch::optim::AdamWOptions>(
                                   torch::optim::AdamWOptions(1e-2).weight_decay(0.05)));
    groups.emplace_back(no_decay, std::make_unique<torch::optim::AdamWOptions>(
                                      torch::optim::AdamWOptions(1e-2).weight_decay(0.0)));
    // Both groups carry their own options, so the defaults given here are not what the tests read
    // back from param_groups().
    opt = std::make_unique<torch::optim::AdamW>(groups, torch::optim::AdamWOptions(1e-2));
  }

  // One training step on fixed data; the batch norm's running statistics move too.
  void step() {
    seq->train();
    // A 6x3 batch holding 0.0 to 1.7. In train mode the batch norm also updates its running mean
    // and variance, so buffers change along with parameters.
    const auto x = torch::arange(18, torch::kFloat).reshape({6, 3}) / 10.0;
    // Passing true resets the gradients to undefined instead of zero-filled tensors before each
    // backward pass.
    seq->zero_grad(true);
    seq->forward(x).pow(2).sum().backward();
    opt->step();
  }

  // Negative infinity for best_fitness checks that a non-finite double survives the round trip.
  // The config pointer may be null, as the error tests pass.
  SaveCheckpointArgs args(const json* config) const {
    return {.model = seq.get(),
            .optimizer = opt.get(),
            .epoch = 9,
            .opt_step = 500,
            .best_fitness = -std::numeric_limits<double>::infinity(),
            .config = config};
  }
  // No scaler is given, so loading restores only the model and optimizer entries.
  LoadCheckpointTargets targets() { return {.model = seq.get(), .optimizer = opt.get()}; }
};

// Compares by name, walking a's parameters and buffers. Names that exist only in b are never
// checked.
void expect_same_weights(const torch::nn::Module& a, const torch::nn::Module& b) {
  const auto pa = a.named_parameters(), pb = b.named_parameters();
  for (const auto& p : pa) EXPECT_TRUE(torch::equal(p.value(), pb[p.key()])) << p.key();
  const auto ba = a.named_buffers(), bb = b.named_buffers();
  for (const auto& x : ba) EXPECT_TRUE(torch::equal(x.value(), bb[x.key()])) << x.key();
}

// Each call gives an empty directory, so files from other tests cannot be picked up.
std::filesystem::path checkpoint_dir() { return nemrak::test::fresh_test_dir("checkpoint"); }

const json& sample_config() {
  // Covers nested objects, keys out of alphabetical order (zebra before ant), a list mixing bool,
  // null, float and string, a non-ASCII name and an empty array.
  static const json config = json::parse(R"({
    "train": {"lr0": 0.001, "amp": "off", "epochs": 2, "flags": [true, null, 1.5, "x"]},
    "infer": {"class_conf": {"zebra": 0.25, "ant": 0.5}},
    "taxonomy": {"categories": [{"name": "Straße", "keypoints": []}]}
  })");
  return config;
}

TEST(Checkpoint, SaveLoadRestoresEverythingAndTheNextStepIsIdentical) {
  const auto path = checkpoint_dir() / "last.pt";
  // a trains twice while b gets a different seed, so b matches a only if loading overwrote every
  // weight and buffer.
  Net a(1);
  a.step();
  a.step();
  save_checkpoint(path, a.args(&sample_config()));

  Net b(2);
  const Checkpoint ck = load_checkpoint(path, b.targets());
  EXPECT_EQ(ck.epoch, 9);
  EXPECT_EQ(ck.opt_step, 500);
  ASSERT_TRUE(ck.best_fitness.has_value());
  EXPECT_TRUE(std::isinf(*ck.best_fitness) && *ck.best_fitness < 0);
  // Comparing the dumped text also compares key order, which a plain json object would sort.
  EXPECT_EQ(ck.config.dump(), sample_config().dump());  // key order kept
  std::vector<std::string> keys;
  for (const auto& item : ck.entries) keys.push_back(item.key().toStringRef());
  // Entries come back in the order they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "optimizer", "epoch", "opt_step",
                                            "best_fitness", "config"}));
  expect_same_weights(*a.seq, *b.seq);
  EXPECT_DOUBLE_EQ(b.opt->param_groups()[0].options().get_lr(), 1e-2);
  EXPECT_DOUBLE_EQ(
      static_cast<torch::optim::AdamWOptions&>(b.opt->param_groups()[1].options()).weight_decay(),
      0.0);

  // Identical weights after one more step show that AdamW's per-parameter state was restored too,
  // not just the weights.
  a.step();
  b.step();
  expect_same_weights(*a.seq, *b.seq);
}

TEST(Checkpoint, WholeMapRewrittenKeepsEveryOtherEntry) {
  const auto path = checkpoint_dir() / "best.pt";
  Net a(1);
  a.step();
  save_checkpoint(path, a.args(&sample_config()));

  CheckpointMap map = read_checkpoint(path);
  // Only config is decoded and replaced. The model and optimizer entries go back out as read.
  json config = config_from_ivalue(map.at("config"));
  // Assigning replaces the whole class_conf object, so zebra disappears and only ant remains.
  config["infer"]["class_conf"] = {{"ant", 0.125}};
  map.insert_or_assign("config", config_to_ivalue(config));
  write_checkpoint(path, map);

  Net b(2);
  const Checkpoint ck = load_checkpoint(path, b.targets());
  EXPECT_EQ(ck.config["infer"]["class_conf"].dump(), R"({"ant":0.125})");
  EXPECT_EQ(ck.config["train"].dump(), sample_config()["train"].dump());
  EXPECT_EQ(ck.opt_step, 500);
  expect_same_weights(*a.seq, *b.seq);
}

TEST(Checkpoint, ScalerStateRoundTripsAndAScalerThatWasOffCannotFeedOneThatIsOn) {
  const auto d = checkpoint_dir();
  GradScaler on(true, {.init_scale = 256.0, .growth_interval = 7});
  save_checkpoint(d / "on.pt", {.scaler = &on});
  GradScaler other(true, {.init_scale = 1024.0});
  // The loaded state overwrites both the initial scale of 1024 and the default growth interval.
  load_checkpoint(d / "on.pt", {.scaler = &other});
  EXPECT_EQ(other.get_scale(), 256.0);
  EXPECT_EQ(other.state()->growth_interval, 7);

  GradScaler off(false);
  save_checkpoint(d / "off.pt", {.scaler = &off});
  GradScaler also_off(false);
  // A disabled scaler loads into a disabled scaler without complaint.
  load_checkpoint(d / "off.pt", {.scaler = &also_off});
  EXPECT_ERROR(
      load_checkpoint(d / "off.pt", {.scaler = &other}), ValueError,
      (d / "off.pt").string() + ": scaler: saved without loss scaling, which this run uses");
  // The refused load left the scale at the 256 it had before.
  EXPECT_EQ(other.get_scale(), 256.0);
}

TEST(Checkpoint, UnreadableFilesGiveClearErrors) {
  const auto d = checkpoint_dir();
  Net a(1);
  save_checkpoint(d / "good.pt", a.args(nullptr));
  std::string good;
  {
    std::ifstream in(d / "good.pt", std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The first half of a valid file, which simulates a truncated write.
  std::ofstream(d / "half.pt", std::ios::binary) << good.substr(0, good.size() / 2);
  std::ofstream(d / "text.pt", std::ios::binary) << "epoch: 3\n";
  // An empty map is a valid checkpoint container that has no model entry.
  write_checkpoint(d / "list.pt", CheckpointMap(c10::StringType::get(), c10::AnyType::get()));
  {
    // A well-formed pickle whose top level is a list instead of a dictionary.
    const auto list = torch::jit::pickle_save(c10::IValue(c10::List<std::int64_t>({1, 2})));
    std::ofstream(d / "notdict.pt", std::ios::binary).write(list.data(), list.size());
  }

  const auto p = [&](const char* name) { return (d / name).string(); };
  EXPECT_ERROR(load_checkpoint(d / "none.pt"), OSError,
               "[Errno 2] No such file or directory: '" + p("none.pt") + "'");
  EXPECT_ERROR(load_checkpoint(d / "half.pt"), ValueError,
               p("half.pt") + ": not a checkpoint (truncated or another format)");
  EXPECT_ERROR(load_checkpoint(d / "text.pt"), ValueError,
               p("text.pt") + ": not a checkpoint (truncated or another format)");
  EXPECT_ERROR(load_checkpoint(d / "notdict.pt"), ValueError,
               p("notdict.pt") + ": not a checkpoint (no dictionary at the top)");
  Net b(2);
  // Passing targets makes the model entry required, and it is the first one reported missing.
  EXPECT_ERROR(load_checkpoint(d / "list.pt", b.targets()), ValueError,
               p("list.pt") + ": model: missing entry");
}

// A checkpoint of another network: the error names the entry, and neither the
// model nor the optimiser is changed.
TEST(Checkpoint, WeightsThatDoNotFitAreRefusedBeforeAnythingChanges) {
  const auto path = checkpoint_dir() / "last.pt";
  Net a(1);
  a.step();
  save_checkpoint(path, a.args(nullptr));

  struct Case {
    // c10 dictionaries and lists are handles that share storage, so editing through a copied
    // handle changes the map that was read.
    std::function<void(CheckpointMap&)> edit;
    std::string message;
  } cases[] = {
      {[](CheckpointMap& m) {
         auto w = m.at("model").toGenericDict();
         w.insert_or_assign("0.weight", torch::zeros({5, 3}));
       },
       ": model: '0.weight' has shape (5, 3), the model (4, 3)"},
      {[](CheckpointMap& m) { (void)m.at("model").toGenericDict().erase("1.running_var"); },
       ": model: missing weight '1.running_var'"},
      {[](CheckpointMap& m) { m.at("model").toGenericDict().insert("2.weight", torch::ones(1)); },
       ": model: unexpected weight '2.weight'"},
      {[](CheckpointMap& m) { m.at("model").toGenericDict().insert_or_assign("0.bias", 3); },
       ": model: '0.bias' is not a tensor"},
      {[](CheckpointMap& m) {
         auto opt = m.at("optimizer").toGenericDict();
         auto groups = opt.at("param_groups").toList();
         groups.erase(groups.begin() + 1);
       },
       ": optimizer: 1 parameter groups do not fit the optimizer's 2"},
      {[](CheckpointMap& m) {
         auto state = m.at("optimizer").toGenericDict().at("state").toGenericDict();
         // Optimizer state is keyed by parameter index, and index 0 is 0.weight with shape (4, 3).
         state.at(0).toGenericDict().insert_or_assign("exp_avg", torch::zeros({4}));
       },
       ": optimizer.state[0].exp_avg: shape (4,) does not fit the parameter's (4, 3)"},
      {[](CheckpointMap& m) { m.insert_or_assign("epoch", 2.5); }, ": epoch: not an integer"},
  };
  for (const auto& c : cases) {
    // Each edit changes the map in place, so every case needs its own copy.
    CheckpointMap map = read_checkpoint(path);  // a fresh read for every case
    c.edit(map);
    write_checkpoint(path.parent_path() / "bad.pt", map);
    Net b(2);
    // Same seed as b, so it serves as the untouched reference for b's weights.
    Net untouched(2);
    EXPECT_ERROR(load_checkpoint(path.parent_path() / "bad.pt", b.targets()), ValueError,
                 (path.parent_path() / "bad.pt").string() + c.message);
    expect_same_weights(*b.seq, *untouched.seq);
    // b never stepped, so an empty state shows the refused load wrote nothing into the optimizer.
    EXPECT_TRUE(b.opt->state().empty());
  }
}

}  // namespace
}  // namespace nemrak::engine
