/*
 * Exercises MTDataset end to end on a small grey image written to disk. Without augmentation,
 * get() letterboxes the image onto a square canvas and maps each annotation kind into canvas
 * pixels: boxes, masks on a stride-2 grid, keypoints and resampled polylines. The has_* flags come
 * from each entry's Provides. With augmentation, reseeding utils::np_random reproduces an item
 * exactly. Further tests cover capped_rows and make_item at the instance cap, errors that name the
 * record, and the collate path.
 */
#include "nemrak/data/dataset.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "data/collate_detail.hpp"
#include "data/dataset_detail.hpp"
#include "expect_error.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/random.hpp"
#include "nemrak/utils/warn.hpp"
#include "output_dir.hpp"

namespace nemrak::data {
namespace {

// Builds a bool tensor from 0/1 values for comparing the *_valid vectors.
at::Tensor flags(std::initializer_list<int> v) {
  return at::tensor(std::vector<int>(v)).to(at::kBool);
}
using json = nlohmann::ordered_json;

// Three categories: person, with three keypoints and a flip pair for the two eyes; car; and lane,
// drawn as a polyline. It also has two tags, and num_keypoints is 3 because of person.
Taxonomy small_taxonomy() {
  return Taxonomy(json::parse(R"({
    "categories": [
      {"name": "person", "keypoints": ["nose", "left_eye", "right_eye"], "flip_pairs": [[1, 2]]},
      {"name": "car"},
      {"name": "lane", "is_polyline": true}
    ],
    "tags": [{"name": "night"}, {"name": "rain"}]
  })"));
}

// A grey 320 x 240 image on disk: letterboxed to 64 it scales by 0.2 with 8 rows of padding above.
std::string write_image(const std::string& name, int w = 320, int h = 240) {
  const auto path = (test::test_dir("dataset") / name).string();
  // All three channels are 90, so the colour order imwrite expects does not matter.
  cv::imwrite(path, cv::Mat(h, w, CV_8UC3, cv::Scalar(90, 90, 90)));
  return path;
}

// Width and height match write_image's default. Person has a box and keypoints, car only a polygon
// and lane only a polyline, so each geometry path gets one row.
ImageRecord record(const std::string& path) {
  ImageRecord rec;
  rec.image_path = path;
  rec.width = 320;
  rec.height = 240;
  rec.image_id = "src/img";
  Instance person;
  person.category_id = 0;
  person.box = Box{10, 20, 110, 120};
  // The middle keypoint has flag 0 and comes out as a zero row.
  person.keypoints = Keypoints{{50, 40, 2}, {7, 7, 0}, {60, 60, 1}};
  Instance car;
  car.category_id = 1;
  // Canvas rectangle 0..32 x 16..48: x * 0.2, and y * 0.2 + 8.
  car.polygon = {{{0, 40}, {160, 40}, {160, 200}, {0, 200}}};
  Instance lane;
  lane.category_id = 2;
  // Given right to left, so the item must reverse it.
  lane.polyline = Points{{300, 100}, {20, 100}};
  rec.instances = {person, car, lane};
  return rec;
}

TEST(MTDataset, EvaluationTargetsInLetterboxedPixels) {
  Provides provides{
      .rect = true, .polygon = true, .keypoint = false, .polyline = true, .tag = false};
  MTDataset ds({{record(write_image("eval.png")), provides}}, small_taxonomy(),
               {.scale_translate = {.size = 64}});
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds.num_keypoints(), 3);
  // The generator state is saved so the test can show that get() draws nothing when augment is
  // off.
  const auto state = utils::np_random().get_state();
  DatasetItem it = ds.get(0);
  EXPECT_EQ(utils::np_random().get_state().key, state.key);  // no draws without augmentation
  EXPECT_EQ(utils::np_random().get_state().pos, state.pos);

  EXPECT_EQ(it.img.sizes(), (at::IntArrayRef{3, 64, 64}));
  // Canvas rows 0..7 lie above the letterboxed image.
  EXPECT_EQ(it.img[0][0][0].item<std::uint8_t>(), 114);  // padding row
  EXPECT_EQ(it.img[1][30][30].item<std::uint8_t>(), 90);
  // Scale 0.2 and offsets 0 and 8, as derived for write_image.
  EXPECT_EQ(it.meta, (Meta{320, 240, 0.2, 0, 8, "src/img"}));

  // Boxes: the given one mapped, the others around their geometry.
  auto boxes = it.gt_boxes;
  // (10, 20, 110, 120) maps to x 2 and 22, and y 20 * 0.2 + 8 = 12 and 120 * 0.2 + 8 = 32.
  EXPECT_TRUE(boxes[0].allclose(at::tensor({2.f, 12.f, 22.f, 32.f})));
  EXPECT_TRUE(boxes[1].allclose(at::tensor({0.f, 16.f, 32.f, 48.f})));
  // The lane runs x 300..20 at y 100, giving x 4..60 at y 28: a box of zero height.
  EXPECT_TRUE(boxes[2].allclose(at::tensor({4.f, 28.f, 60.f, 28.f})));
  EXPECT_TRUE(it.gt_cls.equal(at::tensor({0, 1, 2}, at::kLong)));

  // Mask on the stride-2 grid: the rectangle spans cells 0..16 x 8..24, outline included.
  EXPECT_EQ(it.gt_masks.sizes(), (at::IntArrayRef{3, 32, 32}));
  // The car rectangle covers canvas 0..32 x 16..48, i.e. cells 0..16 x 8..24 at stride 2 with both
  // edges, 17 x 17 = 289 cells.
  EXPECT_EQ(it.gt_masks[1].sum().item<std::int64_t>(), 17 * 17);
  EXPECT_EQ(it.gt_masks[1][8][0].item<std::uint8_t>(), 1);
  EXPECT_EQ(it.gt_masks[1][7][0].item<std::uint8_t>(), 0);
  EXPECT_TRUE(it.mask_valid.equal(flags({0, 1, 0})));

  // Keypoints: mapped, unlabelled rows zero, padded to the label space's K.
  EXPECT_TRUE(it.gt_kpts[0].allclose(
      at::tensor({10.f, 16.f, 2.f, 0.f, 0.f, 0.f, 12.f, 20.f, 1.f}).reshape({3, 3})));
  EXPECT_TRUE(it.kpt_valid.equal(flags({1, 0, 0})));

  // Polyline: starts at the smaller x, 16 evenly spaced points.
  EXPECT_TRUE(it.pline_valid.equal(flags({0, 0, 1})));
  auto line = it.gt_plines[2];
  EXPECT_FLOAT_EQ(line[0][0].item<float>(), 4.f);
  EXPECT_FLOAT_EQ(line[15][0].item<float>(), 60.f);
  // Point i sits at 4 + 56 * i / 15.
  EXPECT_NEAR(line[5][0].item<float>(), 4.f + 56.f * 5 / 15, 1e-4);
  EXPECT_TRUE(line.select(1, 1).eq(28.f).all().item<bool>());

  // Flags follow the source, never the annotations; null tags become zeros.
  EXPECT_TRUE(it.has_rect && it.has_polygon && it.has_polyline);
  EXPECT_FALSE(it.has_keypoint || it.has_tags);
  EXPECT_TRUE(it.gt_tags.equal(at::zeros({2})));
}

TEST(MTDataset, AugmentedItemsFollowTheGeneratorAndStayOnTheCanvas) {
  Provides all{true, true, true, true, true};
  auto rec = record(write_image("aug.png"));
  rec.tags = std::vector<float>{1.f, 0.f};
  MTDataset ds({{rec, all}}, small_taxonomy(), {.augment = true, .scale_translate = {.size = 64}});
  // The same seed before each get() must give the same draws, hence equal images and boxes.
  utils::np_random().seed(7);
  DatasetItem a = ds.get(0);
  utils::np_random().seed(7);
  DatasetItem b = ds.get(0);
  EXPECT_TRUE(a.img.equal(b.img));
  EXPECT_TRUE(a.gt_boxes.equal(b.gt_boxes));
  EXPECT_EQ(a.img.sizes(), (at::IntArrayRef{3, 64, 64}));
  EXPECT_EQ(a.gt_masks.size(1), 32);
  EXPECT_TRUE(a.gt_tags.equal(at::tensor({1.f, 0.f})));
  EXPECT_EQ(a.meta.image_id, "src/img");
  // Visible keypoints lie on the canvas; the rest are zero rows.
  auto k = a.gt_kpts.reshape({-1, 3});
  // Flag 1 or 2 counts as visible.
  auto visible = k.select(1, 2).ge(1);
  EXPECT_TRUE(k.select(1, 0).masked_select(visible).le(64).all().item<bool>());
  EXPECT_TRUE(k.masked_select(visible.logical_not().unsqueeze(1)).eq(0).all().item<bool>());
}

TEST(MTDataset, CapsRowsOrdinaryFirstBeforeBuildingMasks) {
  // The first 150 instances are ignored: the 50 ordinary ones (150..199) come first, then ignore
  // rows 0..77 fill up to 128.
  std::vector<SampleInstance> inst(200);
  for (std::size_t i = 0; i < inst.size(); ++i) inst[i].ignore = i < 150;
  auto rows = detail::capped_rows(inst, INSTANCE_CAP);
  ASSERT_EQ(rows.size(), 128u);
  EXPECT_EQ(rows[0], 150u);
  EXPECT_EQ(rows[49], 199u);
  EXPECT_EQ(rows[50], 0u);
  EXPECT_EQ(rows[127], 77u);
  // Below the cap every row is kept.
  EXPECT_EQ(detail::capped_rows(std::vector<SampleInstance>(5), INSTANCE_CAP).size(), 5u);

  // An item built from more instances holds the cap and reports the cut.
  Sample sample;
  sample.img = cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 0, 0));
  // 130 instances, two above the cap.
  sample.instances.resize(130);
  for (auto& inst : sample.instances) inst.box = Box{1, 1, 2, 2};
  const auto before = detail::trunc_count();
  WarningCapture capture;
  DatasetItem item = detail::make_item(sample, Provides{}, Meta{}, 8, 0, 16);
  EXPECT_EQ(item.gt_boxes.size(0), INSTANCE_CAP);
  EXPECT_EQ(detail::trunc_count(), before + 1);
}

TEST(MTDataset, ErrorsNameTheRecord) {
  Provides none;
  // The file is 100 x 100 while the record says 320 x 240, and get() refuses the mismatch.
  auto rec = record(write_image("small.png", 100, 100));
  MTDataset wrong_size({{rec, none}}, small_taxonomy(), {.scale_translate = {.size = 64}});
  EXPECT_THROW(wrong_size.get(0), ValueError);
  // Index 1 is past the single entry.
  EXPECT_THROW(wrong_size.get(1), IndexError);
  rec.image_path = "/nonexistent/x.png";
  MTDataset missing({{rec, none}}, small_taxonomy(), {.scale_translate = {.size = 64}});
  EXPECT_ERROR(missing.get(0), OSError, "src/img: cannot read image '/nonexistent/x.png'");
  // A canvas size of 63 is refused at construction.
  EXPECT_THROW(MTDataset(std::vector<MTDataset::Entry>{}, small_taxonomy(),
                         {.scale_translate = {.size = 63}}),
               ValueError);
  // Refused where it enters, not when the first canvas cannot be allocated.
  EXPECT_ERROR(MTDataset(std::vector<MTDataset::Entry>{}, small_taxonomy(),
                         {.scale_translate = {.size = 65536}}),
               ValueError, "img_size must be at most 16384, got 65536");
}

// An item with three rows and an item with none collate to three rows each, and the empty image's
// rows are all invalid.
TEST(MTDataset, ItemsCollate) {
  Provides all{true, true, true, true, true};
  auto rec = record(write_image("collate.png"));
  auto empty = rec;
  empty.instances.clear();
  MTDataset ds({{rec, all}, {empty, all}}, small_taxonomy(), {.scale_translate = {.size = 64}});
  Batch b = collate({ds.get(0), ds.get(1)});
  EXPECT_EQ(b.gt_boxes.sizes(), (at::IntArrayRef{2, 3, 4}));
  EXPECT_EQ(b.gt_kpts.sizes(), (at::IntArrayRef{2, 3, 3, 3}));
  EXPECT_FALSE(b.gt_valid[1].any().item<bool>());
}

}  // namespace
}  // namespace nemrak::data
