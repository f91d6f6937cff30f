/*
 * Exercises calibrate, which reads a checkpoint and a manifest, measures detections on one labeled
 * split, prints a table and writes per-class confidence thresholds back into the checkpoint's
 * config. Each test builds a fresh Fixture: a tiny checkpoint plus an annotation file and a YAML
 * manifest whose four sources differ only by split and by what they provide. The tests check the
 * returned thresholds, progress callbacks, printed lines and the rewritten checkpoint. Failing
 * runs must leave the checkpoint file byte-for-byte unchanged. The helpers table_lines and
 * write_class_conf are also tested on their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "expect_error.hpp"
#include "infer/calibrate_detail.hpp"
#include "infer/calibrate_fixture.hpp"
#include "nemrak/infer/calibrate.hpp"
#include "nemrak/infer/runner.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "output_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nemrak::infer::calibrate;
using nemrak::infer::CalibrateOptions;
using nemrak::test::json;

// Reads the whole file as raw bytes, so tests can compare the checkpoint before and after a call
// that must not touch it.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits text on newlines with getline, so a trailing newline adds no empty last line: "a\nb\n"
// gives {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A checkpoint and a manifest: split "val" holds three boxed images (source
// "a") and one image of a tag-only source ("b") whose boxes must not count;
// split "train" one more image; split "tags" only the tag source.
struct Fixture {
  fs::path dir;
  std::string weights, manifest;

  // The config defaults to tiny_run_config; a test passes its own to plant a stored class_conf in
  // the checkpoint.
  explicit Fixture(const json& config = nemrak::test::tiny_run_config()) {
    dir = nemrak::test::fresh_test_dir("infer");
    weights = nemrak::test::save_tiny_checkpoint(dir, "best.pt", config);
    fs::create_directories(dir / "img");
    std::string xml = "<?xml version=\"1.0\"?>\n<annotations>\n";
    // Five noise images of 64 × 48 pixels, each annotated with the same car box and person box.
    for (int i = 0; i < 5; ++i) {
      const std::string name = "im" + std::to_string(i) + ".png";
      cv::imwrite((dir / "img" / name).string(), nemrak::test::noise_image(48, 64, i));
      xml += "<image name=\"" + name +
             "\" width=\"64\" height=\"48\">"
             "<box label=\"car\" xtl=\"4\" ytl=\"4\" xbr=\"40\" ybr=\"30\"/>"
             "<box label=\"person\" xtl=\"30\" ytl=\"10\" xbr=\"60\" ybr=\"44\"/></image>\n";
    }
    xml += "</annotations>\n";
    std::ofstream(dir / "boxes.xml") << xml;
    const std::string root = (dir / "img").string(), ann = (dir / "boxes.xml").string();
    // Builds one YAML flow-mapping line; the paths are single-quoted so YAML takes them literally.
    auto source = [&](const std::string& name, const std::string& split,
                      const std::string& provides) {
      return "  - {name: " + name + ", path: '" + ann + "', images_root: '" + root +
             "', split: " + split + ", provides: " + provides + "}\n";
    };
    manifest = (dir / "data.yaml").string();
    // All four sources share one annotation file and image root; only name, split and provides
    // differ, so which images count depends on the split and on rect versus tag.
    std::ofstream(manifest) << "sources:\n"
                            << source("a", "val", "{rect: true}")
                            << source("b", "val", "{tag: true}")
                            << source("c", "train", "{rect: true}")
                            << source("d", "tags", "{tag: true}");
  }
};

TEST(Calibrate, StoresThresholdsThatThePredictorApplies) {
  // A single thread keeps the tiny model's run cheap and its results repeatable.
  at::set_num_threads(1);
  const Fixture f;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  // Only the first four images of split val: three of source a, one of b.
  const CalibrateOptions options{.max_images = 6,
                                 .progress = [&](std::int64_t done, std::int64_t total) {
                                   progress.emplace_back(done, total);
                                 }};
  // The checkpoint is read before the run so its entries and model tensors can be compared
  // afterwards.
  const auto before = nemrak::engine::read_checkpoint(f.weights);
  testing::internal::CaptureStdout();
  const auto thresholds = calibrate(f.weights, f.manifest, options);
  const std::vector<std::string> out = lines_of(testing::internal::GetCapturedStdout());

  // One threshold entry per model class, including classes that get none.
  ASSERT_EQ(thresholds.size(), 3u);
  // The callback receives (done, total) after each batch, with total equal to max_images.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 6}, {4, 6}, {6, 6}}));
  // A header line plus one line per class, in the model's class order.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "calibrated " + f.weights +
                        " on 6 images (split='val'); config['infer']['class_conf'] updated:");
  // Source b's images take no part: five boxes of each class come from source a.
  auto starts = [](const std::string& line, const std::string& name, const std::string& rest) {
    // An rfind at position 0 is a prefix test; each class line starts with two spaces, the name
    // padded to 24, a space and the previous value.
    return line.rfind("  " + nemrak::utils::ljust(name, 24) + " " + rest, 0) == 0;
  };
  // "   -  " in the previous column means the checkpoint held no stored threshold for that class.
  EXPECT_TRUE(starts(out[1], "person", "   -   -> ")) << out[1];
  EXPECT_NE(out[1].find(", gt=5)"), std::string::npos) << out[1];
  EXPECT_NE(out[2].find(", gt=5)"), std::string::npos) << out[2];
  // A class with no threshold prints "global" and maps to nullopt, falling back to the global
  // confidence.
  EXPECT_TRUE(starts(out[3], "lane", "   -   -> global   (dets=")) << out[3];
  EXPECT_EQ(thresholds.at("lane"), std::nullopt);

  // The checkpoint holds the thresholds as floats, only where there is one,
  // and every other entry unchanged.
  const nemrak::infer::Predictor predictor(f.weights);
  // Only classes that received a threshold appear in the stored map; nullopt entries are left out.
  json stored = json::object();
  for (const auto& [name, t] : thresholds) {
    if (t) stored[name] = *t;
  }
  EXPECT_EQ(predictor.config["infer"]["class_conf"], stored);
  // With class_conf removed, the config must equal the original, so the rewrite touches nothing
  // else.
  json rest = predictor.config;
  rest["infer"].erase("class_conf");
  EXPECT_EQ(rest, nemrak::test::tiny_run_config());
  // The checkpoint keeps the same number of entries, and every model tensor is equal to its value
  // before the run.
  const auto after = nemrak::engine::read_checkpoint(f.weights);
  EXPECT_EQ(after.size(), before.size());
  const auto weights_before = before.at("model").toGenericDict();
  const auto weights_after = after.at("model").toGenericDict();
  ASSERT_EQ(weights_after.size(), weights_before.size());
  for (const auto& item : weights_before) {
    EXPECT_TRUE(at::equal(weights_after.at(item.key()).toTensor(), item.value().toTensor()));
  }

  // A second run shows the first run's thresholds in the previous column.
  testing::internal::CaptureStdout();
  // A different batch size must not change the thresholds; the second table reads the first run's
  // values back as "previous".
  calibrate(f.weights, f.manifest, {.max_images = 6, .batch = 4});
  const std::vector<std::string> again = lines_of(testing::internal::GetCapturedStdout());
  ASSERT_EQ(again.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string name = predictor.class_names[i];
    const auto t = thresholds.at(name);
    // A stored threshold prints with three decimals; an absent one prints the six-character
    // placeholder.
    const std::string previous = t ? nemrak::utils::py_format(*t, ".3f") : "   -  ";
    // Compares only the prefix: two spaces, 24 name columns, one space and the previous value.
    EXPECT_EQ(again[i + 1].substr(0, 2 + 24 + 1 + previous.size()),
              "  " + nemrak::utils::ljust(name, 24) + " " + previous)
        << again[i + 1];
  }
}

TEST(Calibrate, RefusesRunsThatMeasureNothingBeforeTouchingTheCheckpoint) {
  const Fixture f;
  const std::string bytes = read_bytes(f.weights);
  // Split names are compared exactly, so "Val" does not select the "val" records.
  EXPECT_ERROR(calibrate(f.weights, f.manifest, {.split = "Val"}), ValueError,
               "no split='Val' records in " + f.manifest + " — calibration needs a labeled split");
  // Both zero and negative max_images are refused.
  EXPECT_ERROR(calibrate(f.weights, f.manifest, {.max_images = 0}), ValueError,
               "max_images must be at least 1, got 0");
  EXPECT_ERROR(calibrate(f.weights, f.manifest, {.max_images = -1}), ValueError,
               "max_images must be at least 1, got -1");
  // Split "tags" holds only a tag-providing source, so no image there supervises a box.
  EXPECT_ERROR(calibrate(f.weights, f.manifest, {.split = "tags"}), ValueError,
               "no split='tags' image in " + f.manifest +
                   " supervises a box — calibration needs labeled boxes");
  // None of the refused calls may have rewritten the checkpoint.
  EXPECT_EQ(read_bytes(f.weights), bytes);
}

TEST(Calibrate, AMalformedStoredThresholdFailsBeforeTheRewrite) {
  json config = nemrak::test::tiny_run_config();
  // A string where a number is expected must be caught while reading the stored map, before
  // anything is written.
  config["infer"]["class_conf"] = {{"car", "high"}};
  const Fixture f(config);
  const std::string bytes = read_bytes(f.weights);
  EXPECT_ERROR(
      calibrate(f.weights, f.manifest, {.max_images = 2}), ValueError,
      "stored threshold of 'car' in config['infer']['class_conf'] is not a number: 'high'");
  EXPECT_EQ(read_bytes(f.weights), bytes);
}

TEST(Calibrate, ACheckpointChangedDuringTheRunIsNotRewritten) {
  const Fixture f;
  const std::string other =
      nemrak::test::save_tiny_checkpoint(f.dir, "other.pt", nemrak::test::tiny_run_config());
  // Another valid checkpoint with 16 zero bytes appended, so both the content and the size differ
  // from the original file.
  const std::string replacement = read_bytes(other) + std::string(16, '\0');
  // The progress callback swaps the file mid-run; calibrate must notice the change and decline to
  // overwrite it.
  const CalibrateOptions options{.max_images = 2, .progress = [&](std::int64_t, std::int64_t) {
                                   std::ofstream(f.weights, std::ios::binary) << replacement;
                                 }};
  EXPECT_ERROR(
      calibrate(f.weights, f.manifest, options), OSError,
      "checkpoint " + f.weights + " changed on disk during calibration; it was not rewritten");
  // The file is left as the replacement, not restored or rewritten.
  EXPECT_EQ(read_bytes(f.weights), replacement);
}

TEST(CalibrationTable, LinesFollowTheClassOrder) {
  const std::vector<nemrak::infer::SweepRecord> records = {
      {"car", 0.5, true}, {"car", 0.2, false}, {"a_rather_long_class_name_x", 0.3, true}};
  const nemrak::infer::GtCounts gt = {{"car", 4}, {"a_rather_long_class_name_x", 1}, {"bus", 0}};
  const nemrak::infer::Thresholds thresholds = {
      {"a_rather_long_class_name_x", 0.3}, {"bus", std::nullopt}, {"car", 0.5}};
  // The previous map holds "gone", which is no class of the model and is not printed; a missing
  // previous entry prints "   -  ".
  const auto lines = nemrak::infer::detail::table_lines(
      "w.pt", 7, "val", {"car", "bus", "a_rather_long_class_name_x"},
      json{{"car", 0.25}, {"gone", 1}}, thresholds, records, gt);
  // ljust pads "car" to 24 and one space follows, giving 22 spaces; a name longer than 24 is not
  // cut and is followed by a single space.
  const std::string pad22(22, ' ');
  // Lines follow the class-order argument (car, bus, long name), not the alphabetical order of the
  // thresholds map.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "calibrated w.pt on 7 images (split='val'); config['infer']['class_conf'] updated:",
                "  car" + pad22 + "0.250 -> 0.500   (dets=2, gt=4)",
                "  bus" + pad22 + "   -   -> global   (dets=0, gt=0)",
                "  a_rather_long_class_name_x    -   -> 0.300   (dets=1, gt=1)"}));
}

TEST(WriteClassConf, ReplacesOnlyTheStoredMap) {
  const auto dir = nemrak::test::fresh_test_dir("infer");
  json config = nemrak::test::tiny_run_config();
  config["infer"]["class_conf"] = {{"zebra", 0.4}};
  const std::string path = nemrak::test::save_tiny_checkpoint(dir, "w.pt", config);
  // Returns the class_conf that was stored before the write.
  const auto previous = nemrak::infer::detail::write_class_conf(
      path, {{"car", 0.5}, {"lane", std::nullopt}, {"person", 0.25}});
  EXPECT_EQ(previous, json({{"zebra", 0.4}}));
  const auto ckpt = nemrak::engine::load_checkpoint(path);
  // The old map is replaced whole, not merged: zebra disappears, and the nullopt entry for lane is
  // not written.
  config["infer"]["class_conf"] = {{"car", 0.5}, {"person", 0.25}};
  EXPECT_EQ(ckpt.config, config);
  // The dump shows the thresholds stored as JSON numbers, in key order.
  EXPECT_EQ(ckpt.config["infer"]["class_conf"].dump(), R"({"car":0.5,"person":0.25})");

  const auto model = nemrak::test::tiny_model(nemrak::test::tiny_run_config());
  const std::string bare = (dir / "bare.pt").string();
  // A checkpoint saved with only a model carries no config.
  nemrak::engine::save_checkpoint(bare, {.model = model.get()});
  // With no stored config there is no previous map, and the write creates
  // config["infer"]["class_conf"] from nothing.
  EXPECT_EQ(nemrak::infer::detail::write_class_conf(bare, {{"car", 0.5}}), std::nullopt);
  EXPECT_EQ(nemrak::engine::load_checkpoint(bare).config,
            json::parse(R"({"infer": {"class_conf": {"car": 0.5}}})"));
}

}  // namespace
