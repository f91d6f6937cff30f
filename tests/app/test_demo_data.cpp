// The demo data as the readers see it: every source declares what it labels
// and labels exactly that.
#include <gtest/gtest.h>

#include <fstream>

#include "demo_data.hpp"
#include "expect_error.hpp"
#include "nemrak/data/sources.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "output_dir.hpp"

namespace nemrak::app {
namespace {

// The repository's taxonomy under configs, reached two folders above the fixtures folder, so the
// demo labels are read against that label set rather than a test copy.
const std::string TAXONOMY = std::string(NEMRAK_FIXTURES) + "/../../configs/taxonomy.yaml";

TEST(DemoData, SourcesReadBackWithHonestFlags) {
  const auto dir = test::fresh_test_dir("app") / "demo";
  DemoOptions opt;
  opt.train_images = 6;
  opt.val_images = 3;
  opt.holdout_images = 1;
  const DemoReport report = write_demo_data(dir, opt);
  // The 21 images are three train sources of 6 plus the val source of 3, as the loop below checks;
  // the single holdout image is counted apart from them.
  EXPECT_EQ(report.images, 21);
  EXPECT_EQ(report.holdout, 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "holdout" / "scene_00.png"));

  const data::Taxonomy taxonomy = data::Taxonomy::from_yaml(TAXONOMY);  // strict: no unknown label
  const auto sources = data::load_sources((dir / "data.yaml").string(), taxonomy);
  ASSERT_EQ(sources.size(), 4u);
  int instances = 0;
  for (const auto& s : sources) {
    SCOPED_TRACE(s.name);
    // Only the source named val has split val; the three others are train.
    EXPECT_EQ(s.split, s.name == "val" ? "val" : "train");
    EXPECT_EQ(static_cast<int>(s.records.size()), s.name == "val" ? 3 : 6);
    for (const auto& rec : s.records) {
      EXPECT_EQ(rec.width, opt.size);
      EXPECT_TRUE(std::filesystem::exists(rec.image_path)) << rec.image_path;
      for (const auto& inst : rec.instances) {
        ++instances;
        // Polyline categories carry a polyline and no box; every other category carries a box.
        const bool lane = taxonomy.is_polyline(inst.category_id);
        // Every geometry kind appears exactly where the source says it labels it.
        EXPECT_EQ(inst.box.has_value(), !lane);
        EXPECT_EQ(!inst.polygon.empty(), s.provides.polygon && !lane);
        EXPECT_EQ(inst.polyline.has_value(), lane);
        EXPECT_TRUE(!lane || s.provides.polyline);
        // The test takes category 0 as the keypoint category: only its instances in sources that
        // provide keypoints carry the 17 points, each with 2 as its third value.
        const bool person = inst.category_id == 0;
        EXPECT_EQ(inst.keypoints.has_value(), person && s.provides.keypoint);
        if (inst.keypoints) {
          ASSERT_EQ(inst.keypoints->size(), 17u);
          for (const auto& k : *inst.keypoints) EXPECT_EQ(k[2], 2.0f);
        }
        EXPECT_FALSE(inst.ignore);
      }
    }
  }
  // Summed over all sources, the instances read back must equal what the writer reported.
  EXPECT_EQ(instances, report.instances);
}

TEST(DemoData, RefusesAFolderOfOtherFiles) {
  const auto dir = test::fresh_test_dir("app") / "foreign";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "notes.txt") << "mine";
  // An unexpected file makes the writer refuse the folder.
  EXPECT_ERROR(write_demo_data(dir, DemoOptions{}), ValueError,
               dir.string() + ": folder holds notes.txt, which is no demo data");
  // The refusal leaves the foreign file where it was.
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.txt"));
}

}  // namespace
}  // namespace nemrak::app
