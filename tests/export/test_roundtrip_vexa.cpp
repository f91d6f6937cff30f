// A VEXA file written by the exporter reads back through the VEXA reader into
// the same geometry and tags, up to the two written decimals.
#include <gtest/gtest.h>

#include "export/export_test_util.hpp"
#include "nemrak/data/parsers/vexa_xml.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/export/vexa.hpp"
#include "nemrak/utils/warn.hpp"

namespace nemrak::exporters {
namespace {

using json = nlohmann::ordered_json;

data::Taxonomy taxonomy() {
  return data::Taxonomy(json::parse(R"({
      "categories": [{"name": "car"}, {"name": "person", "keypoints": ["nose", "left", "right"]},
                     {"name": "lane", "is_polyline": true}],
      "tags": [{"name": "night"}, {"name": "rain"}]})"));
}

// A tolerance of 0.005 allows the rounding to two decimals done by the writer.
void expect_points(const data::Points& got, const std::vector<std::array<float, 2>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i][0], want[i][0], 0.005);
    EXPECT_NEAR(got[i][1], want[i][1], 0.005);
  }
}

TEST(VexaRoundTrip, WrittenResultsReadBack) {
  const std::vector<json> results = {
      {{"file_name", "cam/a.jpg"},
       {"width", 200},
       {"height", 100},
       {"detections",
        {{{"cls", "car"},
          {"score", 0.9},
          {"box", {10.123, 20.456, 80.5, 60}},
          {"polygons",
           {{{12, 22}, {78, 22.25}, {78, 58}}, {{30, 30}, {40, 30}, {40, 40}, {30, 40}}}}},
         {{"cls", "person"},
          {"score", 0.8},
          {"box", {100, 10, 150, 90}},
          {"keypoints", {{120, 20, 0.9}, {110.333, 30, 0.2}, {130, 30.666, 0.7}}}},
         {{"cls", "lane"}, {"score", 0.7}, {"polyline", {{0, 95}, {100, 80}, {199.999, 70}}}}}},
       {"tags", {{"night", 0.9}, {"rain", 0.2}}}},
      {{"file_name", "b.png"}, {"width", 64}, {"height", 48}, {"detections", json::array()}},
  };
  const auto path = testing::scratch_dir() / "roundtrip.xml";
  write_vexa_xml(results, path, {"car", "person", "lane"});
  // The capture starts after writing, so only warnings from the reader are counted.
  WarningCapture capture;
  const auto records = data::parsers::parse_vexa(path.string(), taxonomy(), "/images");
  EXPECT_EQ(capture.count(), 0u);
  ASSERT_EQ(records.size(), 2u);

  const data::ImageRecord& a = records[0];
  // The image id "a" comes from "cam/a.jpg" with its folder and extension removed.
  EXPECT_EQ(a.image_id, "a");
  EXPECT_EQ(a.width, 200);
  EXPECT_EQ(a.height, 100);
  // Tag scores come back as presence flags: night 0.9 gives 1 and rain 0.2 gives 0.
  EXPECT_EQ(a.tags, (std::vector<float>{1.0f, 0.0f}));
  ASSERT_EQ(a.instances.size(), 3u);

  const data::Instance& car = a.instances[0];
  EXPECT_EQ(car.category_id, 0);
  ASSERT_TRUE(car.box.has_value());
  // The box is checked as two corner points. 10.123 and 20.456 were written as 10.12 and 20.46.
  expect_points({{(*car.box)[0], (*car.box)[1]}, {(*car.box)[2], (*car.box)[3]}},
                {{10.12f, 20.46f}, {80.5f, 60}});
  ASSERT_EQ(car.polygon.size(), 2u);
  expect_points(car.polygon[0], {{12, 22}, {78, 22.25f}, {78, 58}});
  expect_points(car.polygon[1], {{30, 30}, {40, 30}, {40, 40}, {30, 40}});

  const data::Instance& person = a.instances[1];
  EXPECT_EQ(person.category_id, 1);
  ASSERT_TRUE(person.keypoints.has_value());
  // Every keypoint comes back with visibility 2, whatever its written score (0.9, 0.2 or 0.7).
  const std::vector<std::array<float, 3>> kpts = {{120, 20, 2}, {110.33f, 30, 2}, {130, 30.67f, 2}};
  ASSERT_EQ(person.keypoints->size(), kpts.size());
  for (std::size_t i = 0; i < kpts.size(); ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR((*person.keypoints)[i][c], kpts[i][c], 0.005) << i;
  }

  const data::Instance& lane = a.instances[2];
  EXPECT_EQ(lane.category_id, 2);
  ASSERT_TRUE(lane.polyline.has_value());
  // 199.999 is written as 200.00 at two decimals, which is exactly the image width.
  expect_points(*lane.polyline, {{0, 95}, {100, 80}, {200, 70}});

  // An image without detections still yields a record, with no instances.
  EXPECT_EQ(records[1].image_id, "b");
  EXPECT_TRUE(records[1].instances.empty());
}

}  // namespace
}  // namespace nemrak::exporters
