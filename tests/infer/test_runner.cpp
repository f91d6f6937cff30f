/*
 * Tests the inference code that turns model outputs into JSON results. It covers per-class score
 * thresholds, the mapping of one image's predictions from the letterboxed canvas back to original
 * pixels, and the Predictor that loads a saved checkpoint and runs on OpenCV images.
 * class_thresholds merges a stored class_conf map with a call-time one over a global conf, and
 * image_result uses that object both for its decoding threshold and to filter each detection. The
 * Predictor tests write tiny checkpoints to disk through shared fixtures, then load them and
 * predict on noise images. They check the output's shape, the thresholds, which weights are chosen
 * and what is refused.
 */
#include "nemrak/infer/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <c10/core/GradMode.h>
#include <opencv2/core.hpp>

#include "expect_error.hpp"
#include "infer/calibrate_fixture.hpp"
#include "infer/runner_detail.hpp"
#include "nemrak/engine/checkpoint.hpp"
#include "nemrak/infer/tiling.hpp"
#include "nemrak/utils/warn.hpp"
#include "output_dir.hpp"

namespace {

using nemrak::infer::json;
using nemrak::infer::detail::class_thresholds;
using nemrak::infer::detail::image_result;

// Class index order for every test here: 0 is person, 1 is car and 2 is lane, so KeepCase.cls and
// the cls tensors index this list.
const std::vector<std::string> NAMES = {"person", "car", "lane"};

// One row of the threshold table: a class index, a score, and whether keeps() should accept that
// score for that class.
struct KeepCase {
  std::int64_t cls;
  float score;
  bool kept;
};

// A class threshold accepts a score equal to its value, but the global conf accepts only scores
// strictly above it. That is why 0.5 fails for person while 0.3 passes for car.
TEST(ClassThresholds, ClassThresholdsKeepTheirOwnValueAndConfKeepsStrictlyAbove) {
  // Collects warnings, so the unknown class 'zebra' in the call-time map can be checked as a
  // warning rather than an error.
  const nemrak::WarningCapture warnings;
  const json stored = {{"car", 0.2}, {"lane", 0.05}};
  const json given = {{"car", 0.3}, {"zebra", 0.1}};
  const auto t = class_thresholds(NAMES, 0.5, &stored, given);
  EXPECT_EQ(warnings.texts(),
            std::vector<std::string>{
                "class_conf names 'zebra', which is not a class of the model; ignored"});
  // The largest float below 0.3 shows that car's threshold of 0.3 is a floor, not a strict bound.
  const float below = std::nextafter(0.3f, 0.0f);
  for (const KeepCase& c :
       std::vector<KeepCase>{{0, 0.5f, false},
                             {0, std::nextafter(0.5f, 1.0f), true},
                             {1, 0.3f, true},  // the given map wins over the stored one
                             {1, below, false},
                             {2, 0.05f, true},  // a stored threshold below conf applies
                             {2, 0.04f, false}}) {
    EXPECT_EQ(t.keeps(c.cls, c.score), c.kept) << c.cls << " " << c.score;
  }
  // Decoding runs just below the lowest threshold, so scores equal to it survive.
  EXPECT_EQ(static_cast<float>(t.decode_conf()), std::nextafter(0.05f, 0.0f));

  // Without either map every class uses conf, so decoding runs at conf itself and a score equal to
  // it is still dropped.
  const auto plain = class_thresholds(NAMES, 0.25, nullptr, json::object());
  EXPECT_EQ(plain.decode_conf(), 0.25);
  EXPECT_FALSE(plain.keeps(1, 0.25f));
}

// Error texts spell values the way Python does: a JSON null shows as None and an empty array as
// [].
TEST(ClassThresholds, AThresholdThatIsNotANumberIsRefused) {
  const json stored = {{"car", "high"}};
  EXPECT_ERROR(class_thresholds(NAMES, 0.5, &stored, std::nullopt), ValueError,
               "class_conf threshold of 'car' must be a number, got 'high'");
  EXPECT_ERROR(class_thresholds(NAMES, 0.5, nullptr, json{{"person", nullptr}}), ValueError,
               "class_conf threshold of 'person' must be a number, got None");
  EXPECT_ERROR(class_thresholds(NAMES, 0.5, nullptr, json::array()), ValueError,
               "class_conf must be a mapping of class names to thresholds, got []");
}

nemrak::data::Taxonomy taxonomy() { return nemrak::test::tiny_taxonomy(); }

// Sorts a polygon ring's points, so the comparison does not depend on which corner the ring starts
// from or which way it runs.
std::vector<std::vector<float>> sorted_ring(const json& ring) {
  std::vector<std::vector<float>> pts = ring.get<std::vector<std::vector<float>>>();
  std::sort(pts.begin(), pts.end());
  return pts;
}

// Traced mapping: a canvas point (x, y) becomes ((x - 0) / 2, (y - 16) / 2), clipped to 32 × 16.
// The car box 10, 20, 30, 40 becomes 5, 2, 15, 12. The person box -10, 10, 70, 60 becomes -5, -3,
// 35, 22 and is clipped to 0, 0, 32, 16.
TEST(ImageResult, PredictionsMapBackToTheOriginalPixels) {
  // A 32 × 16 image on a 64 canvas: r = 2, placed at rows 16 to 47.
  const nemrak::data::Meta meta{32, 16, 2.0, 0, 16, ""};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  nemrak::infer::ImagePredictions p;
  p.boxes = at::tensor({10.f,  20.f, 30.f, 40.f,   // car
                        -10.f, 10.f, 70.f, 60.f,   // person, reaching past the image
                        0.f,   16.f, 64.f, 48.f,   // lane
                        10.f,  20.f, 30.f, 40.f,   // car below its threshold
                        10.f,  20.f, nan,  40.f})  // a box that is not finite
                .reshape({5, 4});
  // The fourth score, 0.3, is under conf 0.5 and the fifth belongs to the non-finite box. So only
  // the first three rows should reach the result, even though 0.95 is the highest score.
  p.scores = at::tensor({0.9f, 0.8f, 0.7f, 0.3f, 0.95f});
  p.cls = at::tensor(std::vector<std::int64_t>{1, 0, 2, 1, 1});
  p.masks = at::zeros({5, 64, 64}, at::kBool);
  // The car mask covers rows 20 to 39 and columns 10 to 29. Its outline runs through those edge
  // pixels, so x 10 and 29 map to 5 and 14.5 and y 20 and 39 map to 2 and 11.5, the ring checked
  // below.
  p.masks[0].slice(0, 20, 40).slice(1, 10, 30).fill_(true);
  p.masks[1].slice(0, 0, 16).fill_(true);  // padding only: no polygon
  // Each detection gets three (x, y, score) keypoints, but the expected person output holds two.
  // (0, 0) maps to (0, -8), which is clipped to (0, 0), and (8, 24) maps to (4, 4).
  p.kpts = at::tensor({0.f, 0.f, 0.5f, 8.f, 24.f, 0.25f, 100.f, 100.f, 1.f})
               .repeat({5, 1})
               .reshape({5, 3, 3});
  // The polyline endpoints (0, 16) and (64, 48) map to the image corners (0, 0) and (32, 16).
  p.plines = at::tensor({0.f, 16.f, 64.f, 48.f}).repeat({5, 1}).reshape({5, 2, 2});
  // Two tag scores, which the expected result names night and rain.
  p.tags = at::tensor({0.75f, 0.125f});

  const auto tax = taxonomy();
  const auto thresholds = class_thresholds(NAMES, 0.5, nullptr, std::nullopt);
  json result = image_result(p, meta, tax, NAMES, thresholds);

  ASSERT_EQ(result["detections"].size(), 3u);
  json car = result["detections"][0];
  ASSERT_TRUE(car.contains("polygons"));
  EXPECT_EQ(car["polygons"].size(), 1u);
  EXPECT_EQ(sorted_ring(car["polygons"][0]),
            (std::vector<std::vector<float>>{{5, 2}, {5, 11.5}, {14.5, 2}, {14.5, 11.5}}));
  car.erase("polygons");
  EXPECT_EQ(car,
            json::parse(R"({"cls": "car", "score": 0.8999999761581421, "box": [5, 2, 15, 12]})"));
  // The person has no polygons key because its mask lies only in the padding rows.
  EXPECT_EQ(result["detections"][1], json::parse(R"({"cls": "person", "score": 0.800000011920929,
      "box": [0, 0, 32, 16], "keypoints": [[0, 0, 0.5], [4, 4, 0.25]]})"));
  EXPECT_EQ(result["detections"][2], json::parse(R"({"cls": "lane", "score": 0.699999988079071,
      "box": [0, 0, 32, 16], "polyline": [[0, 0], [32, 16]]})"));
  EXPECT_EQ(result["tags"], json::parse(R"({"night": 0.75, "rain": 0.125})"));
  // The result's keys keep insertion order, with detections first.
  EXPECT_EQ(result.begin().key(), "detections");
}

// With no mask, keypoint, polyline or tag tensors, the result holds only detections and has no
// tags key at all. Scale 1 and no padding leave the box exactly as given.
TEST(ImageResult, OptionalKeysAreAbsentWithoutTheirHeads) {
  const nemrak::data::Meta meta{64, 64, 1.0, 0, 0, ""};
  nemrak::infer::ImagePredictions p;
  p.boxes = at::tensor({1.f, 2.f, 3.f, 4.f}).reshape({1, 4});
  p.scores = at::tensor({0.9f});
  p.cls = at::tensor(std::vector<std::int64_t>{0});
  const json result = image_result(p, meta, taxonomy(), NAMES,
                                   class_thresholds(NAMES, 0.25, nullptr, std::nullopt));
  EXPECT_EQ(result, json::parse(R"({"detections": [{"cls": "person", "score": 0.8999999761581421,
      "box": [1, 2, 3, 4]}]})"));
}

// ---------------------------------------------------------------------------
// The predictor on checkpoints of a tiny model.

json run_config(std::int64_t nc = 3) { return nemrak::test::tiny_run_config(nc); }
using nemrak::test::tiny_model;

// Writes a tiny model's checkpoint carrying the given config under dir and returns its path.
std::string save(const std::filesystem::path& dir, const std::string& name, const json& config) {
  return nemrak::test::save_tiny_checkpoint(dir, name, config);
}

cv::Mat test_image(int h, int w) { return nemrak::test::noise_image(h, w); }

// Every detection is well formed: known class, finite numbers (no null), box
// and points inside the image, keypoints and polylines only where they apply.
void expect_well_formed(const json& result, int w, int h) {
  ASSERT_TRUE(result.contains("detections"));
  // nlohmann json dumps NaN and infinity as null, so any null text in the dump means a non-finite
  // number or a missing value got through.
  EXPECT_EQ(result.dump().find("null"), std::string::npos);
  for (const json& det : result["detections"]) {
    const std::string cls = det.at("cls");
    EXPECT_TRUE(cls == "person" || cls == "car" || cls == "lane") << cls;
    const auto box = det.at("box").get<std::vector<double>>();
    ASSERT_EQ(box.size(), 4u);
    // Boxes must satisfy x1 ≤ x2 within [0, w] and y1 ≤ y2 within [0, h], in the original image's
    // pixels rather than the model's canvas.
    EXPECT_TRUE(0 <= box[0] && box[0] <= box[2] && box[2] <= w) << det.dump();
    EXPECT_TRUE(0 <= box[1] && box[1] <= box[3] && box[3] <= h) << det.dump();
    EXPECT_EQ(det.contains("keypoints"), cls == "person") << det.dump();
    EXPECT_EQ(det.contains("polyline"), cls == "lane") << det.dump();
    if (det.contains("keypoints")) {
      // Two keypoints per person, matching the num_kpts checked on the predictor.
      EXPECT_EQ(det["keypoints"].size(), 2u);
    }
    for (const json& ring : det.value("polygons", json::array())) {
      EXPECT_GE(ring.size(), 3u);
      for (const json& pt : ring) {
        EXPECT_TRUE(0 <= pt[0].get<double>() && pt[0].get<double>() <= w);
        EXPECT_TRUE(0 <= pt[1].get<double>() && pt[1].get<double>() <= h);
      }
    }
  }
}

TEST(Predictor, LoadsACheckpointAndPredictsInTheImagesPixels) {
  // Limits ATen to one intra-op thread while the tiny model runs.
  at::set_num_threads(1);
  const auto dir = nemrak::test::fresh_test_dir("infer");
  const json config = run_config();
  const std::string path = save(dir, "best.pt", config);
  const nemrak::infer::Predictor predictor(path);
  EXPECT_EQ(predictor.class_names, NAMES);
  EXPECT_EQ(predictor.taxonomy.spec_dict(), taxonomy().spec_dict());
  EXPECT_EQ(predictor.config, config);
  EXPECT_EQ(predictor.img_size, 64);
  EXPECT_EQ(predictor.device, c10::Device(c10::kCPU));
  EXPECT_EQ(predictor.num_kpts, 2);
  EXPECT_EQ(predictor.n_pline, 4);
  // The loaded model carries the refine part and is left in evaluation mode, not training mode.
  ASSERT_TRUE(predictor.model->refine);
  EXPECT_FALSE(predictor.model->is_training());
  // The weights are the saved ones.
  const auto reference = tiny_model(config);
  EXPECT_TRUE(at::equal(predictor.model->named_parameters()["detect.cls_preds.0.weight"],
                        reference->named_parameters()["detect.cls_preds.0.weight"]));

  // A view into a larger image, as tiles are.
  const cv::Mat big = test_image(90, 130);
  // A 100 × 70 ROI at offset (10, 5) shares big's buffer with a row step wider than its own width.
  // The predictor must therefore read a non-contiguous image.
  const cv::Mat view = big(cv::Rect(10, 5, 100, 70));
  // conf 0.0 keeps every detection with a positive score, so even a noise image yields detections
  // to check.
  const json result = predictor(view, 0.0);
  EXPECT_FALSE(result["detections"].empty());
  expect_well_formed(result, 100, 70);
  EXPECT_EQ(result["tags"].size(), 2u);
  EXPECT_TRUE(result["tags"].contains("night") && result["tags"].contains("rain"));

  // Tiled prediction takes the predictor as it stands.
  const json tiled = nemrak::infer::tiled_predict(std::cref(predictor), test_image(80, 150),
                                                  {.conf = 0.0, .tile = 64});
  expect_well_formed(tiled, 150, 80);
}

TEST(Predictor, PerClassThresholdsApplyAboveAndBelowConf) {
  at::set_num_threads(1);
  const auto dir = nemrak::test::fresh_test_dir("infer");
  const cv::Mat img = test_image(64, 64);
  auto scores_of = [](const json& result, const std::string& cls) {
    std::vector<double> out;
    for (const json& d : result["detections"]) {
      if (d["cls"] == cls) out.push_back(d["score"].get<double>());
    }
    return out;
  };
  const json everything = nemrak::infer::Predictor(save(dir, "plain.pt", run_config()))(img, 0.0);
  ASSERT_FALSE(everything["detections"].empty());
  // low is the class of the first detection found at conf 0.0.
  const std::string low = everything["detections"][0]["cls"];

  // A stored threshold below conf lets its class through; the others keep conf.
  json config = run_config();
  // The stored map gives low a threshold of 0.0, so at conf 0.999 that class returns exactly the
  // scores seen at conf 0.0, while the other classes stay on conf.
  config["infer"]["class_conf"] = {{low, 0.0}};
  const nemrak::infer::Predictor predictor(save(dir, "calibrated.pt", config));
  const json stored = predictor(img, 0.999);
  EXPECT_EQ(scores_of(stored, low), scores_of(everything, low));
  for (const std::string& other : NAMES) {
    if (other == low) continue;
    for (const double s : scores_of(stored, other)) EXPECT_GT(s, 0.999) << other;
  }
  // A call-time map wins for its classes; an empty map changes nothing.
  const json given = predictor(img, 0.0, json{{low, 0.999}});
  for (const double s : scores_of(given, low)) EXPECT_GE(s, 0.999);
  // An empty call-time map leaves the stored map in force, so the result equals the one made
  // without any call-time map.
  EXPECT_EQ(predictor(img, 0.999, json::object()), stored);
}

// The checkpoint gains an "ema" entry holding other's weights, each shifted by one from the saved
// model's. The predictor must load those in place of "model".
TEST(Predictor, PrefersTheEmaWeights) {
  const auto dir = nemrak::test::fresh_test_dir("infer");
  const json config = run_config();
  const std::string path = save(dir, "best.pt", config);
  // An "ema" entry whose weights differ from the model's.
  const auto other = tiny_model(config);
  {
    // Turns off gradient tracking, so the in-place add_ on leaf parameters is allowed.
    const c10::NoGradGuard no_grad;
    for (auto& p : other->parameters()) p.add_(1.0);
  }
  const std::string other_path = (dir / "other.pt").string();
  nemrak::engine::save_checkpoint(other_path, {.model = other.get()});
  auto map = nemrak::engine::read_checkpoint(path);
  // The other checkpoint's "model" entry is copied under "ema" into the first checkpoint's map,
  // which is then written back to the same path.
  map.insert("ema", nemrak::engine::read_checkpoint(other_path).at("model"));
  nemrak::engine::write_checkpoint(path, map);
  const nemrak::infer::Predictor predictor(path);
  EXPECT_TRUE(at::equal(predictor.model->named_parameters()["detect.cls_preds.0.weight"],
                        other->named_parameters()["detect.cls_preds.0.weight"]));
}

TEST(Predictor, RefusesWhatItCannotLoadOrPredict) {
  const auto dir = nemrak::test::fresh_test_dir("infer");
  const std::string missing = (dir / "missing.pt").string();
  // For a missing file, the OSError text only has to contain the path.
  EXPECT_ERROR_HAS(nemrak::infer::Predictor{missing}, OSError, missing);
  const std::string text = (dir / "text.pt").string();
  std::ofstream(text) << "not a checkpoint";
  EXPECT_ERROR(nemrak::infer::Predictor{text}, ValueError,
               text + ": not a checkpoint (truncated or another format)");

  // A checkpoint with weights but no config fails on the missing run configuration. One with a
  // config but no taxonomy fails on the missing label space.
  const auto model = tiny_model(run_config());
  const std::string bare = (dir / "bare.pt").string();
  nemrak::engine::save_checkpoint(bare, {.model = model.get()});
  EXPECT_ERROR(nemrak::infer::Predictor{bare}, ValueError,
               bare + ": the checkpoint has no run configuration ('config')");
  json no_tax = run_config();
  no_tax.erase("taxonomy");
  const std::string untaxed = (dir / "untaxed.pt").string();
  nemrak::engine::save_checkpoint(untaxed, {.model = model.get(), .config = &no_tax});
  EXPECT_ERROR(
      nemrak::infer::Predictor{untaxed}, ValueError,
      untaxed + ": the checkpoint's configuration has no label space (config['taxonomy'])");

  // Weights of a two-class model under a three-class configuration.
  json two = run_config(2);
  // Dropping the third category makes tiny_model build two-class heads. Their weights do not fit
  // the three-class model that the saved config describes, and the error names both the model
  // entry and the detect.cls_preds parameters.
  two["taxonomy"]["categories"].erase(2);
  const auto small = tiny_model(two);
  const json three = run_config(3);
  const std::string mismatch = (dir / "mismatch.pt").string();
  nemrak::engine::save_checkpoint(mismatch, {.model = small.get(), .config = &three});
  EXPECT_ERROR_HAS(nemrak::infer::Predictor{mismatch}, ValueError, "model");
  EXPECT_ERROR_HAS(nemrak::infer::Predictor{mismatch}, ValueError, "detect.cls_preds");

  const std::string good = save(dir, "good.pt", run_config());
  // Device strings are checked at construction, and "cpu" is accepted.
  EXPECT_ERROR(nemrak::infer::Predictor(good, "gpu0"), ValueError, "unknown device 'gpu0'");
  const nemrak::infer::Predictor predictor(good, "cpu");
  // Images must be non-empty, 8-bit and three-channel. For anything else the message gives the
  // size and OpenCV type.
  EXPECT_ERROR(predictor(cv::Mat(), 0.25), ValueError,
               "expected a non-empty 8-bit three-channel RGB image, got an empty image");
  EXPECT_ERROR(predictor(cv::Mat(4, 4, CV_8UC1), 0.25), ValueError,
               "expected a non-empty 8-bit three-channel RGB image, got a 4x4 CV_8UC1 image");
}

}  // namespace
