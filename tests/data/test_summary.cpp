/*
 * Checks that summarize_sources counts images, instances and annotation kinds per source, and that
 * summary_lines formats them along with the taxonomy's counts of skipped unknown labels. Two
 * lookups of one unknown label on a lenient taxonomy make its count 2. A source without records
 * still yields a line of zeros.
 */
#include <gtest/gtest.h>

#include "nemrak/data/summary.hpp"
#include "nemrak/data/taxonomy.hpp"

namespace nemrak::data {
namespace {

TEST(Summary, CountsImagesInstancesAndSkippedLabels) {
  const Taxonomy tax(Taxonomy::json::parse(R"({"categories": [{"name": "car"}]})"), true);
  tax.category_id("zebra");
  tax.category_id("zebra");

  Instance box_only;
  box_only.box = Box{0, 0, 1, 1};
  Instance everything = box_only;
  everything.polygon = Rings{{{0, 0}, {1, 0}, {1, 1}}};
  everything.keypoints = Keypoints{{1, 1, 2}};
  everything.polyline = Points{{0, 0}, {1, 1}};
  everything.ignore = true;
  // Record fields here are image path, width, height, tags, id and instances. An image counts as
  // tagged only when its tag vector holds a nonzero value, so {0, 0} does not.
  ImageRecord tagged{"/a.jpg", 4, 4, std::vector<float>{0, 1}, "s/a", {box_only, everything}};
  ImageRecord untagged{"/b.jpg", 4, 4, std::vector<float>{0, 0}, "s/b", {}};
  const std::vector<SourceData> sources = {
      {"s", "train", {tagged, untagged}, Provides{true, true, false, false, true}},
      {"empty", "val", {}, Provides{}},
  };

  const Summary summary = summarize_sources(sources, tax);
  ASSERT_EQ(summary.sources.size(), 2u);
  const SourceSummary& s = summary.sources[0];
  // Each kind is counted once per instance that carries it. The ignored instance still counts as
  // an instance and in every kind it holds.
  EXPECT_EQ((std::vector<std::int64_t>{s.images, s.instances, s.ignored, s.boxes, s.polygons,
                                       s.keypoints, s.polylines, s.tagged_images}),
            (std::vector<std::int64_t>{2, 2, 1, 2, 1, 1, 1, 1}));
  EXPECT_EQ(
      summary_lines(summary),
      (std::vector<std::string>{
          "'s' [train] provides ['rect', 'polygon', 'tag']: 2 images, 2 instances (1 ignored; "
          "2 boxes, 1 polygons, 1 keypoint sets, 1 polylines), 1 tagged images",
          "'empty' [val] provides []: 0 images, 0 instances (0 ignored; 0 boxes, 0 polygons, "
          "0 keypoint sets, 0 polylines), 0 tagged images",
          "skipped unknown label category:zebra: 2"}));
}

}  // namespace
}  // namespace nemrak::data
