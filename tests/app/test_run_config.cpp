// The run configuration file: required entries, paths relative to the file,
// and the model entries the label space decides.
#include <gtest/gtest.h>

#include <fstream>

#include "expect_error.hpp"
#include "output_dir.hpp"
#include "run_config.hpp"

namespace nemrak::app {
namespace {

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
  EXPECT_EQ(run.taxonomy, (dir.parent_path() / "t.yaml").string());
  EXPECT_EQ(run.data, (dir / "d/data.yaml").string());
  EXPECT_EQ(run.run_dir, (dir / "runs/train").string());
  EXPECT_TRUE(run.config["infer"].is_object());
}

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
    EXPECT_ERROR(read_run_config(path), ValueError, path + ": " + c.message);
  }
}

TEST(RunConfig, LabelSpaceSettlesClassAndKeypointCounts) {
  const std::string path = write(
      "taxonomy: t.yaml\ndata: d\ntrain: {lr0: 1, weight_decay: 0}\nmodel: {tasks: {keypoint: "
      "{enabled: true}}}\n");
  RunConfig run = read_run_config(path);
  settle_model(run, 7, 17);
  EXPECT_EQ(run.config["model"]["nc"], 7);
  EXPECT_EQ(run.config["model"]["tasks"]["keypoint"]["num_kpts"], 17);
  settle_model(run, 7, 17);  // agreeing values stand

  RunConfig other = read_run_config(path);
  other.config["model"]["nc"] = 3;
  EXPECT_ERROR(settle_model(other, 7, 17), ValueError,
               path + ": model.nc is 3 but the label space " + run.taxonomy + " has 7 categories");
  other.config["model"]["nc"] = 7;
  other.config["model"]["tasks"]["keypoint"]["num_kpts"] = 5;
  EXPECT_ERROR(settle_model(other, 7, 17), ValueError,
               path + ": model.tasks.keypoint.num_kpts is 5 but the label space " + run.taxonomy +
                   " has at most 17 keypoints per category");
}

TEST(RunConfig, IntegerEntries) {
  const std::string path =
      write("taxonomy: t\ndata: d\ntrain: {lr0: 1, weight_decay: 0, seed: 3, bad: x}\nmodel: {}\n");
  const RunConfig run = read_run_config(path);
  EXPECT_EQ(config_int(run, "train", "seed", 0), 3);
  EXPECT_EQ(config_int(run, "train", "img_size", 640), 640);
  EXPECT_ERROR(config_int(run, "train", "bad", 0), ValueError,
               path + ": train.bad must be an integer, got \"x\"");
}

}  // namespace
}  // namespace nemrak::app
