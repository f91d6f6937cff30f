// The validation metrics on hand-made batches: what each task scores and
// which images and rows take part.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "expect_error.hpp"
#include "models/tiny_model.hpp"
#include "nemrak/data/dataset.hpp"
#include "nemrak/data/sources.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/engine/validation.hpp"
#include "nemrak/models/model.hpp"
#include "output_dir.hpp"

namespace nemrak::engine {
namespace {

constexpr int S = 32;  // canvas side; ground-truth masks are S / 2

// The category ids follow list order: walker 0 (two keypoints), cart 1, lane 2 (a polyline). There
// are two tags.
data::Taxonomy label_space() {
  return data::Taxonomy(nlohmann::ordered_json::parse(R"({
    "categories": [{"name": "walker", "keypoints": ["head", "foot"]}, {"name": "cart"},
                   {"name": "lane", "is_polyline": true}],
    "tags": [{"name": "dark"}, {"name": "wet"}]})"));
}

// The flags choose which annotations item() fills for the object. The field order matters to the
// structured binding there.
struct Obj {
  int cls;
  std::array<float, 4> box;
  bool mask = false, kpts = false, pline = false;
};

// Ground-truth masks fill the box (at half resolution); keypoints sit at the
// box's top and bottom centres; polylines run along its diagonal.
data::DatasetItem item(const std::vector<Obj>& objs, data::Provides pr, std::vector<float> tags) {
  // Every per-object tensor has n rows even when an annotation is absent; the *_valid flags mark
  // the rows that carry one.
  const auto n = static_cast<std::int64_t>(objs.size());
  data::DatasetItem it;
  it.img = at::zeros({3, S, S}, at::kByte);
  it.gt_boxes = at::zeros({n, 4});
  it.gt_cls = at::zeros({n}, at::kLong);
  it.gt_ignore = at::zeros({n}, at::kBool);
  it.gt_kpts = at::zeros({n, 2, 3});
  it.kpt_valid = at::zeros({n}, at::kBool);
  it.gt_masks = at::zeros({n, S / 2, S / 2}, at::kByte);
  it.mask_valid = at::zeros({n}, at::kBool);
  it.gt_plines = at::zeros({n, 4, 2});
  it.pline_valid = at::zeros({n}, at::kBool);
  for (std::int64_t i = 0; i < n; ++i) {
    const auto& [cls, b, mask, kpts, pline] = objs[i];
    it.gt_boxes[i] = at::tensor({b[0], b[1], b[2], b[3]});
    it.gt_cls[i] = cls;
    if (mask) {
      // Box coordinates are halved by integer division. For example, box {2, 2, 12, 26} fills mask
      // rows 1 to 12 and columns 1 to 5.
      it.gt_masks[i].slice(0, int(b[1]) / 2, int(b[3]) / 2).slice(1, int(b[0]) / 2, int(b[2]) / 2) =
          1;
      it.mask_valid[i] = true;
    }
    if (kpts) {
      const float cx = (b[0] + b[2]) / 2;
      // Two keypoints of visibility 2, each stored as (x, y, v) in a 2 x 3 tensor.
      it.gt_kpts[i] = at::tensor({cx, b[1], 2.0f, cx, b[3], 2.0f}).reshape({2, 3});
      it.kpt_valid[i] = true;
    }
    if (pline) {
      // linspace gives the fractions 0, 1/3, 2/3 and 1 of the extent. For box {14, 18, 30, 30} the
      // points are (14, 18), (19.33, 22), (24.67, 26) and (30, 30).
      it.gt_plines[i] =
          at::linspace(0, 1, 4).unsqueeze(1) * at::tensor({b[2] - b[0], b[3] - b[1]}) +
          at::tensor({b[0], b[1]});
      it.pline_valid[i] = true;
    }
  }
  it.gt_tags = at::tensor(tags);
  it.has_rect = pr.rect, it.has_polygon = pr.polygon, it.has_keypoint = pr.keypoint;
  it.has_polyline = pr.polyline, it.has_tags = pr.tag;
  return it;
}

// Predictions that repeat the image's ground truth exactly, with class `shift`
// added (modulo 3) to every class id.
infer::ImagePredictions echo(const data::DatasetItem& it, int shift = 0) {
  const std::int64_t n = it.gt_boxes.size(0);
  infer::ImagePredictions p;
  p.boxes = it.gt_boxes.clone();
  // The scores fall evenly from 0.9 to 0.5 so that every detection has a distinct rank. A single
  // detection scores 0.9.
  p.scores = at::linspace(0.9, 0.5, n).to(at::kFloat);
  // remainder(3) keeps the ids within the three categories. For example, shift 1 turns walker (0)
  // into cart (1).
  p.cls = (it.gt_cls + shift).remainder(3);
  // Each half-resolution cell is repeated 2 x 2, bringing the masks back to S x S.
  p.masks = it.gt_masks.repeat_interleave(2, 1).repeat_interleave(2, 2).to(at::kBool);
  p.kpts = it.gt_kpts.clone();
  p.plines = it.gt_plines.flip(1);  // direction does not matter to the polyline metric
  // Tag values of 1 become 0.9 and values of 0 become 0.1.
  p.tags = it.gt_tags * 0.8f + 0.1f;
  return p;
}

const data::Provides ALL{true, true, true, true, true};

TEST(ValidationMetrics, ExactPredictionsScorePerfectlyOnEveryTask) {
  ValidationMetrics vm(label_space());
  // Image a has a walker with a mask and keypoints, a cart with a mask and a lane with a polyline.
  // Together with b's cart this gives two mask images, one keypoint pair and one polyline pair.
  const auto a = item({{0, {2, 2, 12, 26}, true, true},
                       {1, {16, 4, 30, 14}, true},
                       {2, {14, 18, 30, 30}, false, false, true}},
                      ALL, {1, 0});
  const auto b = item({{1, {4, 4, 20, 20}, true}}, ALL, {0, 1});
  vm.add({echo(a), echo(b)}, data::collate({a, b}));
  const ValidationResult r = vm.compute();
  EXPECT_EQ(r.images, 2);
  EXPECT_DOUBLE_EQ(r.box.map50, 1.0);
  EXPECT_DOUBLE_EQ(r.fitness(), 1.0);
  EXPECT_EQ(r.mask_images, 2);
  EXPECT_NEAR(r.mask.map50_95, 1.0, 1e-12);
  EXPECT_EQ(r.keypoint_pairs, 1);
  EXPECT_DOUBLE_EQ(r.keypoints.pck_0_1, 1.0);
  EXPECT_EQ(r.polyline_pairs, 1);
  EXPECT_DOUBLE_EQ(r.polylines.pck_0_05, 1.0);
  EXPECT_EQ(r.tag_images, 2);
  EXPECT_DOUBLE_EQ(r.tags.macro_f1, 1.0);
}

TEST(ValidationMetrics, PairsAreClassAware) {
  ValidationMetrics vm(label_space());
  const auto a = item({{0, {2, 2, 12, 26}, true, true}}, ALL, {0, 0});
  // Shifting every class by one leaves no class-matched pair, so neither boxes nor keypoints
  // score.
  vm.add({echo(a, 1)}, data::collate({a}));
  const ValidationResult r = vm.compute();
  EXPECT_DOUBLE_EQ(r.box.map50, 0.0);
  EXPECT_EQ(r.keypoint_pairs, 0);
}

TEST(ValidationMetrics, SourcesTakePartOnlyInTheTasksTheyLabel) {
  ValidationMetrics vm(label_space());
  // Boxes only: no mask, keypoint or tag score, although the model predicts them.
  const auto boxes = item({{0, {2, 2, 12, 26}, true, true}}, {true}, {1, 0});
  // Tags only: its (wrong-class) detections do not count against box mAP.
  const data::Provides tag_only{false, false, false, false, true};
  const auto tags = item({{1, {4, 4, 20, 20}}}, tag_only, {0, 1});
  vm.add({echo(boxes), echo(tags, 1)}, data::collate({boxes, tags}));
  const ValidationResult r = vm.compute();
  // The tag-only image takes no part in the box score, so only one image is counted.
  EXPECT_EQ(r.images, 1);
  EXPECT_DOUBLE_EQ(r.box.map50, 1.0);
  EXPECT_EQ(r.mask_images, 0);
  EXPECT_EQ(r.keypoint_pairs, 0);
  EXPECT_EQ(r.tag_images, 1);
  // A task with no participating images is left out of the summary text.
  EXPECT_EQ(r.summary().find("mask"), std::string::npos);
}

TEST(ValidationMetrics, OneRecordPerImage) {
  ValidationMetrics vm(label_space());
  const auto a = item({}, ALL, {0, 0});
  // add needs exactly one predictions record per batch image and rejects the mismatch.
  EXPECT_ERROR(vm.add({}, data::collate({a})), ValueError,
               "0 prediction records for a batch of 1 images");
}

// The whole loop on an untrained tiny model: every image is scored, every
// task head is decoded, and the caller's training mode comes back.
TEST(Validate, RunsTheModelOverTheSplit) {
  const data::Taxonomy taxonomy = label_space();
  const auto dir = test::fresh_test_dir("engine");
  const std::string image = (dir / "grey.png").string();
  cv::imwrite(image, cv::Mat(48, 64, CV_8UC3, cv::Scalar(90, 120, 150)));
  std::vector<data::MTDataset::Entry> entries;
  // Three entries share one grey image with a single cart box and claim every annotation kind.
  for (int i = 0; i < 3; ++i) {
    data::ImageRecord rec;
    rec.image_path = image;
    rec.width = 64, rec.height = 48;
    rec.tags = std::vector<float>{1, 0};
    rec.image_id = "img" + std::to_string(i);
    data::Instance inst;
    inst.category_id = 1;
    inst.box = data::Box{8, 8, 40, 30};
    rec.instances.push_back(inst);
    entries.emplace_back(rec, ALL);
  }
  data::DatasetOptions dopt;
  dopt.scale_translate.size = 64;
  // pline_n = 4 matches vopt.n_pline below.
  dopt.pline_n = 4;
  const data::MTDataset dataset(entries, taxonomy, dopt);

  models::MultiTaskModel model(test::tiny_model_options());
  // The model is put in training mode first, so the test can check that validate restores it
  // afterwards.
  model->train();
  ValidationOptions vopt;
  // With batch 2, the three images run as batches of 2 and 1.
  vopt.batch = 2, vopt.num_kpts = 2, vopt.n_pline = 4;
  const ValidationResult r = validate(*model, dataset, taxonomy, vopt);
  EXPECT_EQ(r.images, 3);
  EXPECT_EQ(r.tag_images, 3);
  EXPECT_TRUE(model->is_training());

  vopt.batch = 0;
  EXPECT_ERROR(validate(*model, dataset, taxonomy, vopt), ValueError,
               "batch must be at least 1, got 0");
}

}  // namespace
}  // namespace nemrak::engine
