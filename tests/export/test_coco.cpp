/*
 * Tests of the COCO JSON writer. The golden test compares whole files with fixtures.
 * annotations_of writes one 100 by 100 image and returns its annotations, with each warning
 * stripped of its "{path}: " prefix. The failure test places every bad image after an image whose
 * only detection has an unknown class, so each error is raised after a detection has been skipped.
 * The skip must still produce no warning, and the earlier file must be left as it was.
 */
#include <gtest/gtest.h>

#include "export/export_test_util.hpp"
#include "nemrak/export/coco.hpp"
#include "nemrak/export/common.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/warn.hpp"

namespace nemrak::exporters {
namespace {

using json = nlohmann::ordered_json;
using namespace testing;

TEST(WriteCocoJson, GoldenFiles) {
  for (const std::string name : {"coco_full", "coco_empty"}) {
    // The lambda passes each case's results and class names to the writer and returns the written
    // path; expect_golden_case compares that path, the file and the warnings with the golden ones.
    expect_golden_case(name, ".json", [](const json& c, const std::filesystem::path& path) {
      return write_coco_json(c["results"].get<std::vector<json>>(), path,
                             c["class_names"].get<std::vector<std::string>>());
    });
  }
}

// Writes one image of `dets` and returns its annotations and the warnings.
std::pair<json, std::vector<std::string>> annotations_of(const json& dets,
                                                         const std::vector<std::string>& names) {
  const auto path = scratch_dir() / "out.json";
  WarningCapture capture;
  write_coco_json({json{{"width", 100}, {"height", 100}, {"detections", dets}}}, path, names);
  std::vector<std::string> messages;
  // Dropping path length plus two characters removes the "{path}: " prefix that every warning
  // carries.
  for (const auto& w : capture.texts()) messages.push_back(w.substr(path.string().size() + 2));
  return {json::parse(read_text(path))["annotations"], messages};
}

// The class 'b' detection is skipped, so ids 1 and 2 show that only written annotations are
// numbered. Only the third detection's polyline is counted as dropped (x1), because the skipped
// detection's polyline is never reached.
TEST(WriteCocoJson, AnnotationIdsSkipNothingAndClassesAreCounted) {
  const json dets = {{{"cls", "a"}, {"box", {1, 1, 2, 2}}},
                     {{"cls", "b"}, {"box", {1, 1, 2, 2}}, {"polyline", {{1, 1}}}},
                     {{"cls", "a"}, {"polyline", {{1, 1}}}, {"box", {1, 1, 2, 2}}}};
  const auto [ann, warnings] = annotations_of(dets, {"a"});
  ASSERT_EQ(ann.size(), 2u);
  EXPECT_EQ(ann[0]["id"], 1);
  EXPECT_EQ(ann[1]["id"], 2);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"class 'b' not in class_names -> detection skipped (x1)",
                                      "polyline dropped (COCO has no polyline geometry) (x1)"}));
}

// Box (-10, 90, 20, 130) in a 100 by 100 image is clamped to (0, 90, 20, 100), giving bbox [0, 90,
// 20, 10] and area 20 × 10 = 200; the unclamped area would be 30 × 40 = 1200.
TEST(WriteCocoJson, BoxPastTheEdgeIsClampedBeforeItsArea) {
  const auto [ann, warnings] =
      annotations_of(json{{{"cls", "a"}, {"box", {-10, 90, 20, 130}}}}, {"a"});
  EXPECT_EQ(ann[0]["bbox"], json({0.0, 90.0, 20.0, 10.0}));
  EXPECT_EQ(ann[0]["area"], 200.0);
  EXPECT_TRUE(warnings.empty());
}

TEST(WriteCocoJson, FailureLeavesExistingFileAndWarnsNothing) {
  auto image = [](json dets) {
    return json{{"file_name", "im.jpg"}, {"width", 10}, {"height", 10}, {"detections", dets}};
  };
  const json skipped = {{"cls", "zzz"}, {"box", {1, 1, 2, 2}}};
  struct Case {
    const char* name;
    json result;
    std::string message;
  };
  // The box-length message has no image prefix, while the non-finite messages begin with "image
  // 'im.jpg': ". An empty message means only the error kind is checked.
  const Case value_errors[] = {
      {"box of five", image({{{"cls", "a"}, {"box", {1, 2, 3, 4, 5}}}}),
       "detection 0 box: too many values to unpack (expected 4)"},
      {"nan box", image({{{"cls", "a"}, {"box", {1, 2, std::nan(""), 4}}}}),
       "image 'im.jpg': detection 0 box is not a finite number (nan)"},
      {"nan score",
       image({skipped, {{"cls", "a"}, {"box", {1, 1, 2, 2}}, {"score", std::nan("")}}}),
       "image 'im.jpg': detection 1 score is not a finite number (nan)"},
      {"nan keypoint", image({{{"cls", "a"}, {"keypoints", {{std::nan(""), 1, 0.9}}}}}), ""},
      {"score text", image({{{"cls", "a"}, {"score", "high"}}}), ""},
      {"invalid UTF-8 name", json{{"file_name", "caf\xC3"}, {"width", 3}, {"height", 3}}, ""},
  };
  const auto path = scratch_dir() / "out.json";
  // kind is a throwaway instance whose type, through decltype, selects the exception type expected
  // by expect_failure_keeps_file.
  auto check = [&](const json& result, auto kind, const std::string& message) {
    expect_failure_keeps_file<decltype(kind)>(path, message, [&] {
      write_coco_json({image({skipped}), result}, path, {"a"});
    });
  };
  for (const Case& c : value_errors) {
    SCOPED_TRACE(c.name);
    check(c.result, ValueError(""), c.message);
  }
  // A detection without "cls" raises KeyError, and the message is just the missing key.
  check(image({skipped, {{"box", {1, 1, 2, 2}}}}), KeyError(""), "cls");
  check(image(nullptr), TypeError(""), "");
  check(image({{{"cls", "a"}, {"keypoints", {{1}}}}}), IndexError(""), "");
}

}  // namespace
}  // namespace nemrak::exporters
