#include "nemrak/metrics/det_map.hpp"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "expect_error.hpp"
#include "metrics/metric_test_util.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::metrics {
namespace {

using namespace test;  // tensor builders, DetImage

TEST(BoxIouMatrix, Pairs) {
  struct Case {
    const char* name;
    std::vector<double> a, b;
    double iou;
  };
  const Case cases[] = {
      {"identical", {0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},
      {"half stays exactly half", {0, 0, 2, 1}, {0, 0, 1, 1}, 0.5},
      {"disjoint", {0, 0, 1, 1}, {5, 5, 6, 6}, 0.0},
      {"touching edges", {0, 0, 1, 1}, {1, 0, 2, 1}, 0.0},
      {"two zero-area boxes", {3, 3, 3, 3}, {3, 3, 3, 3}, 0.0},
      {"inverted box has no area", {10, 10, 0, 0}, {0, 0, 10, 10}, 0.0},
      {"third overlap", {0, 0, 2, 1}, {1, 0, 3, 1}, 1.0 / 3.0},
  };
  for (const Case& c : cases) {
    const at::Tensor m = box_iou_matrix(boxes(c.a), boxes(c.b));
    EXPECT_EQ(m.scalar_type(), at::kDouble) << c.name;
    EXPECT_EQ(m.item<double>(), c.iou) << c.name;
  }
}

TEST(BoxIouMatrix, ShapesAndErrors) {
  const at::Tensor m = box_iou_matrix(boxes({0, 0, 1, 1, 0, 0, 2, 2}), at::zeros({0, 4}));
  EXPECT_EQ(m.sizes(), (at::IntArrayRef{2, 0}));
  const at::Tensor f =
      box_iou_matrix(boxes({0, 0, 2, 2}).to(at::kFloat), boxes({0, 0, 1, 1, 0, 0, 2, 2}));
  EXPECT_EQ(f.sizes(), (at::IntArrayRef{1, 2}));
  EXPECT_EQ(f[0][0].item<double>(), 0.25);
  EXPECT_ERROR(box_iou_matrix(at::zeros({3}), at::zeros({1, 4})), ValueError,
               "boxes a must be (n, 4): got (3,)");
}

// Two images, three classes, a crowd region and duplicates; every AP below is
// worked out by hand with 101-point interpolation (recall points r = 0.00 ... 1.00).
//
// Class 0 (3 ground truths: A1, B1 in image 1, A2 in image 2), ranked:
//   0.90 exact on A1 (TP), 0.85 nowhere (FP), 0.80 duplicate of A1 (FP),
//   0.70 on B1 with IoU 0.81 (TP at thresholds 0.50-0.80, FP at 0.85-0.95),
//   0.50 exact on A2 (TP).
//   At 0.50-0.80: recall 1/3, 1/3, 1/3, 2/3, 1; precision envelope 1, .6, .6, .6, .6
//     -> 34 recall points (0.00-0.33) at 1.0 and 67 at 0.6: AP = 74.2 / 101.
//   At 0.85-0.95: recall 1/3 x4, 2/3; envelope 1, .5, .4, .4, .4
//     -> 34 points at 1.0, 33 (0.34-0.66) at 0.4, 34 at 0: AP = 47.2 / 101.
//   AP50 = 74.2 / 101; AP50-95 = (7 * 74.2 + 3 * 47.2) / 1010 = 661 / 1010.
// Class 1 (1 ground truth plus a crowd region): two detections on the crowd
//   (0.99, 0.98) are ignored rather than false positives, 0.95 exact (TP): AP 1
//   at every threshold. Counting them as false positives would halve it.
// Class 2: only an ignored ground truth, so it stays out of the means.
// mAP50 = (74.2 / 101 + 1) / 2 = 87.6 / 101; mAP50-95 = (661 / 1010 + 1) / 2.
const DetImage REFERENCE[2] = {
    {{0, 0, 10, 10, 0, 0, 10, 10, 21, 0, 30, 9, 40, 40, 60, 60, 40, 40, 60, 60, 0, 20, 10, 30},
     {0.9, 0.8, 0.7, 0.99, 0.98, 0.95},
     {0, 0, 0, 1, 1, 1},
     {0, 0, 10, 10, 20, 0, 30, 10, 0, 20, 10, 30, 40, 40, 60, 60},
     {0, 0, 1, 1},
     {0, 0, 0, 1}},
    {{100, 100, 110, 110, 0, 0, 10, 10, 0, 0, 10, 10},
     {0.85, 0.5, 0.9},
     {0, 0, 2},
     {0, 0, 10, 10, 0, 0, 10, 10},
     {0, 2},
     {0, 1}},
};

void expect_reference(const DetMapResult& r) {
  EXPECT_NEAR(r.ap50[0], 74.2 / 101, 1e-12);
  EXPECT_NEAR(r.ap50_95[0], 661.0 / 1010, 1e-12);
  EXPECT_NEAR(r.ap50[1], 1.0, 1e-12);
  EXPECT_NEAR(r.ap50_95[1], 1.0, 1e-12);
  EXPECT_EQ(r.ap50[2], 0.0);
  EXPECT_NEAR(r.map50, 87.6 / 101, 1e-12);
  EXPECT_NEAR(r.map50_95, (661.0 / 1010 + 1) / 2, 1e-12);
}

TEST(DetMAP, HandWorkedReference) {
  DetMAP m(3);
  for (const DetImage& im : REFERENCE) {
    m.add(boxes(im.pred_boxes), f64(im.scores), i64(im.pred_cls), boxes(im.gt_boxes),
          i64(im.gt_cls), flags(im.gt_ignore));
  }
  expect_reference(m.compute());
  expect_reference(m.compute());  // compute leaves the state alone
  const auto items = m.compute().items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].first, "mAP50");
  EXPECT_EQ(items[1].first, "mAP50-95");
}

TEST(DetMAP, EmptyAndDegenerateInputs) {
  DetMAP fresh(2);
  const DetMapResult r = fresh.compute();
  EXPECT_EQ(r.map50, 0.0);
  EXPECT_EQ(r.map50_95, 0.0);
  EXPECT_EQ(r.ap50, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(r.ap50_95, (std::vector<double>{0.0, 0.0}));

  // Ground truth without detections gives AP 0; detections without ground
  // truth leave their class out of the mean.
  DetMAP m(2);
  m.add(at::zeros({0, 4}), f64({}), i64({}), boxes({0, 0, 1, 1}), i64({0}));
  m.add(boxes({0, 0, 1, 1}), f64({0.9}), i64({1}), at::zeros({0, 4}), i64({}));
  EXPECT_EQ(m.compute().map50, 0.0);
  m.add(boxes({0, 0, 1, 1}), f64({0.9}), i64({0}), boxes({0, 0, 1, 1}), i64({0}));
  // Class 0: one of two ground truths found at precision 1: recall points
  // 0.00-0.50 score 1, the rest 0.
  EXPECT_NEAR(m.compute().map50, 51.0 / 101, 1e-12);
}

TEST(DetMAP, RejectsInputsThatDoNotFit) {
  DetMAP m(2);
  EXPECT_THROW(m.add(boxes({0, 0, 1, 1}), f64({0.5}), i64({2}), boxes({0, 0, 1, 1}), i64({0})),
               IndexError);
  EXPECT_THROW(m.add(boxes({0, 0, 1, 1}), f64({0.5}), i64({0}), boxes({0, 0, 1, 1}), i64({-1})),
               IndexError);
  EXPECT_ERROR(m.add(boxes({0, 0, 1, 1}), f64({0.5, 0.4}), i64({0}), boxes({0, 0, 1, 1}), i64({0})),
               ValueError, "pred_scores has 2 entries, expected 1");
  EXPECT_THROW(m.add(boxes({0, 0, 1, 1}), f64({0.5}), i64({0}), boxes({0, 0, 1, 1}), i64({0}),
                     flags({0, 1})),
               ValueError);
  // Nothing of a rejected image was kept.
  EXPECT_EQ(m.compute().map50, 0.0);
}

}  // namespace
}  // namespace nemrak::metrics
