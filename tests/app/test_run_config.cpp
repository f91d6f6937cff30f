// The run configuration file: required entries, paths relative to the file,
// and the model entries the label space decides.
#include <gtest/gtest.h>

#include <fstream>

#include "expect_error.hpp"
#include "output_dir.hpp"
#include "run_config.hpp"

namespace nemrak::app {
namespace {

// Each case writes run.yaml under test::fresh_test_dir("app") and gets back its path, which every
// expected error message starts with.
std::string write(const std::string& text) {
  const auto path = test::fresh_test_dir("app") / "run.yaml";
  std::ofstream(path) << text;
  return path.string();
}

TEST(RunConfig, PathsAreRelativeToTheFile) {
  const std::string path = write(
      "taxonomy: ../t.yaml\ndata: d/data.yaml\ntrain: {lr0: 1, weight_decay: 0}\nmodel: {}\n");
  const RunConfig run = read_run_config(path);
  const auto dir = std::filesystem::path(path).parent_path();
  // Paths resolve against the file's folder, so ../t.yaml lands one level above it.
  EXPECT_EQ(run.taxonomy, (dir.parent_path() / "t.yaml").string());
  EXPECT_EQ(run.data, (dir / "d/data.yaml").string());
  // The run folder defaults to runs/train beside the file, and an absent infer section still reads
  // as an empty mapping.
  EXPECT_EQ(run.run_dir, (dir / "runs/train").string());
  EXPECT_TRUE(run.config["infer"].is_object());
}

// Each text has exactly one fault, so its message alone must come back; in the last case a null
// required number counts as missing.
TEST(RunConfig, RefusesMissingOrMistypedEntries) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"- 1\n", "the run configuration must be a mapping"},
      {"taxonomy: t\ndata: d\nmodel: {}\n", "missing section 'train'"},
      {"taxonomy: t\ndata: d\ntrain: 3\nmodel: {}\n", "'train' must be a mapping"},
      {"taxonomy: t\ndata: d\ntrain: {lr0: 1, weight_decay: 0}\nmodel: {}\ninfer: [1]\n",
       "'infer' must be a mapping"},
      {"data: d\ntrain: {lr0: 1, weight_decay: 0}\nmodel: {}\n", "missing key 'taxonomy' (a path)"},
      {"taxonomy: t\ndata: 5\ntrain: {lr0: 1, weight_decay: 0}\nmodel: {}\n",
       "'data' must be a path"},
      {"taxonomy: t\ndata: d\ntrain: {weight_decay: 0}\nmodel: {}\n",
       "missing key 'train.lr0' (a number)"},
      {"taxonomy: t\ndata: d\ntrain: {lr0: 1, weight_decay: null}\nmodel: {}\n",
       "missing key 'train.weight_decay' (a number)"},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.text);
    // The message is prefixed with the file's path and a colon.
    EXPECT_ERROR(read_run_config(path), ValueError, path + ": " + c.message);
  }
}

TEST(RunConfig, LabelSpaceSettlesClassAndKeypointCounts) {
  const std::string path = write(
      "taxonomy: t.yaml\ndata: d\ntrain: {lr0: 1, weight_decay: 0}\nmodel: {tasks: {keypoint: "
      "{enabled: true}}}\n");
  RunConfig run = read_run_config(path);
  // With model.nc and num_kpts absent, settle_model fills them from the class and keypoint counts
  // it is given.
  settle_model(run, 7, 17);
  EXPECT_EQ(run.config["model"]["nc"], 7);
  EXPECT_EQ(run.config["model"]["tasks"]["keypoint"]["num_kpts"], 17);
  // A second call with the same counts finds the stored values agreeing and does not throw.
  settle_model(run, 7, 17);  // agreeing values stand

  RunConfig other = read_run_config(path);
  other.config["model"]["nc"] = 3;
  // A disagreeing nc is refused, and the message names the taxonomy path beside the count.
  EXPECT_ERROR(settle_model(other, 7, 17), ValueError,
               path + ": model.nc is 3 but the label space " + run.taxonomy + " has 7 categories");
  other.config["model"]["nc"] = 7;
  other.config["model"]["tasks"]["keypoint"]["num_kpts"] = 5;
  // Five keypoints against a maximum of 17 is refused; the message speaks of the maximum per
  // category.
  EXPECT_ERROR(settle_model(other, 7, 17), ValueError,
               path + ": model.tasks.keypoint.num_kpts is 5 but the label space " + run.taxonomy +
                   " has at most 17 keypoints per category");
}

TEST(RunConfig, IntegerEntries) {
  const std::string path =
      write("taxonomy: t\ndata: d\ntrain: {lr0: 1, weight_decay: 0, seed: 3}\nmodel: {}\n");
  RunConfig run = read_run_config(path);
  // A present key gives its value, and an absent one gives the default passed in, here 640 for
  // img_size.
  EXPECT_EQ(config_int(run, "train", "seed", 0), 3);
  EXPECT_EQ(config_int(run, "train", "img_size", 640), 640);
  // Writing into the parsed config skips the checks made at read time, so config_int's own type
  // check is what refuses the string.
  run.config["train"]["bad"] = "x";  // the file itself may hold no unknown key
  EXPECT_ERROR(config_int(run, "train", "bad", 0), ValueError,
               path + ": train.bad must be an integer, got \"x\"");
}

// Each entry of the file is checked before anything is loaded: a misspelt key,
// a repeated one or a value outside its documented type or set stops the run
// with the file and the dotted key named.
TEST(RunConfig, RefusesUnknownKeysAndValuesOutsideTheirSet) {
  // The head has no train section; each case below supplies the entries that make one up.
  const std::string head = "taxonomy: t\ndata: d\nmodel: {}\n";
  const struct {
    const char* train;  // the train mapping's entries besides lr0 and weight_decay
    const char* message;
  } cases[] = {
      {"epoch: 3", "unknown key 'train.epoch' (did you mean 'train.epochs'?)"},
      {"learning_rate: 0.1", "unknown key 'train.learning_rate' (did you mean 'train.lr0'?)"},
      {"batch_size: 4", "unknown key 'train.batch_size' (did you mean 'train.batch'?)"},
      {"num_workers: 2", "unknown key 'train.num_workers' (did you mean 'train.workers'?)"},
      {"loss: {bx: 1}", "unknown key 'train.loss.bx' (did you mean 'train.loss.box'?)"},
      {"zzz: 1",
       "unknown key 'train.zzz'; the keys of 'train' are seed, img_size, epochs, batch, workers, "
       "lr0, weight_decay, accum, grad_clip, warmup_epochs, ema_decay, amp, init_scale, "
       "val_every, patience, val_batch, loss, assign"},
      {"epochs: 2, epochs: 3", "line 4, column 48: repeated key 'train.epochs'"},
      {"amp: \"yes\"", "train.amp must be one of \"bf16\", \"fp16\", \"off\", got \"yes\""},
      {"amp: off",
       "train.amp must be one of \"bf16\", \"fp16\", \"off\", got false (quote it: a bare off "
       "or yes is read as true or false)"},
      {"epochs: 2.5", "train.epochs must be an integer of at least 1, got 2.5"},
      {"epochs: -2", "train.epochs must be an integer of at least 1, got -2"},
      {"epochs: 0", "train.epochs must be an integer of at least 1, got 0"},
      {"epochs: true", "train.epochs must be an integer of at least 1, got true"},
      {"batch: 0", "train.batch must be an integer of at least 1, got 0"},
      {"img_size: 100", "train.img_size must be a positive multiple of 32, got 100"},
      {"seed: -1", "train.seed must be an integer from 0 to 4294967295, got -1"},
      {"ema_decay: 1.5", "train.ema_decay must be a number in [0, 1], got 1.5"},
      {"grad_clip: .nan", "train.grad_clip must be a number above 0, got nan"},
      {"loss: [1]", "train.loss must be a mapping, got [1]"},
      {"assign: {rescue: 1}", "train.assign.rescue must be true or false, got 1"},
  };
  for (const auto& c : cases) {
    const std::string path = write(head + "train: {lr0: 0.01, weight_decay: 0, " + c.train + "}\n");
    EXPECT_ERROR(read_run_config(path), ValueError, path + ": " + c.message);
  }
  // These cases fault lr0, weight_decay, keys outside train, model or infer entries, or whole
  // sections.
  const struct {
    const char* text;  // the file after its taxonomy and data entries
    const char* message;
  } files[] = {
      {"train: {lr0: fast, weight_decay: 0}\nmodel: {}\n",
       "train.lr0 must be a number above 0, got \"fast\""},
      {"train: {lr0: 1, weight_decay: -1}\nmodel: {}\n",
       "train.weight_decay must be a number of at least 0, got -1"},
      {"train: {lr0: 1, weight_decay: 0}\nmodel: {}\nepochs: 3\n",
       "unknown key 'epochs' (did you mean 'train.epochs'?)"},
      {"train: {lr0: 1, weight_decay: 0}\nmodel: {neck: {widht: 8}}\n",
       "unknown key 'model.neck.widht' (did you mean 'model.neck.width'?)"},
      {"train: {lr0: 1, weight_decay: 0}\nmodel: {tasks: {tag: {dropout: 1}}}\n",
       "model.tasks.tag.dropout must be a number in [0, 1), got 1"},
      {"train: {lr0: 1, weight_decay: 0}\nmodel: {}\ninfer: {nms_iou: 2}\n",
       "infer.nms_iou must be a number in [0, 1], got 2"},
      {"train: {lr0: 1, weight_decay: 0}\nmodel: {}\nmodel: {}\n",
       "line 5, column 1: repeated key 'model'"},
  };
  for (const auto& c : files) {
    const std::string path = write(std::string("taxonomy: t\ndata: d\n") + c.text);
    EXPECT_ERROR(read_run_config(path), ValueError, path + ": " + c.message);
  }
}

TEST(RunConfig, NullEntriesStandForTheirDefaults) {
  const std::string path = write(
      "taxonomy: t\ndata: d\ntrain: {lr0: 0.01, weight_decay: 0, epochs: null, amp: \"off\"}\n"
      "model: {neck: {width: null}}\ninfer: {class_conf: {a: 0.3}}\n");
  const RunConfig run = read_run_config(path);
  // A null optional entry is dropped, so its default applies.
  EXPECT_FALSE(run.config["train"].contains("epochs"));
  // Dropping neck.width leaves neck as an empty mapping.
  EXPECT_EQ(run.config["model"]["neck"].dump(), "{}");
  // Quoted, "off" stays a string, where a bare off is read as false and refused.
  EXPECT_EQ(run.config["train"]["amp"], "off");
}

}  // namespace
}  // namespace nemrak::app
