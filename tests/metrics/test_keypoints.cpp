#include "nemrak/metrics/keypoints.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <ATen/ATen.h>

#include "metrics/metric_test_util.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::metrics {
namespace {

using test::f64;
using test::i64;

// One instance with one keypoint: prediction at (px, py), ground truth at the
// origin with visibility v, box (0, 0, w, h), class 0.
struct One {
  double px, py, v, w, h;
};

void add_one(KeypointMetric& m, const One& o, std::optional<double> floor = std::nullopt) {
  m.add(f64({o.px, o.py, 0.5}, {1, 1, 3}), f64({0.0, 0.0, o.v}, {1, 1, 3}),
        f64({0.0, 0.0, o.w, o.h}), i64({0}), floor);
}

at::Tensor sigma(double s) { return at::full({1, 1}, s, at::kDouble); }

// The scores of one instance alone, keypoint sigma `s`, pixel floor `floor`.
KeypointScores score_one(double s, const One& one, double floor) {
  KeypointMetric m(sigma(s), floor);
  add_one(m, one);
  return m.compute();
}

struct OneCase {
  const char* name;
  One one;
  double floor;
  double expected;
};

TEST(KeypointMetric, ToleranceAndFloor) {
  const OneCase cases[] = {
      // expected: pck_0.1
      {"error equal to the tolerance is wrong", {6, 8, 2, 100, 50}, 8.0, 0.0},
      {"just inside the tolerance", {6, 7.99, 2, 100, 50}, 8.0, 1.0},
      {"side 15.9 is point-scale: tolerance 8", {7.9, 0, 2, 15.9, 3}, 8.0, 1.0},
      {"side 16 is not: tolerance 1.6", {1.5, 0, 2, 16, 3}, 8.0, 1.0},
      {"side 16, error 7.9", {7.9, 0, 2, 16, 3}, 8.0, 0.0},
      {"8 px pseudo-box", {7.9, 0, 2, 8, 8}, 8.0, 1.0},
      {"zero box, floor 0: nothing is correct", {0, 0, 2, 0, 0}, 0.0, 0.0},
      {"visibility 1 is labelled", {0, 0, 1, 100, 100}, 8.0, 1.0},
  };
  for (const OneCase& c : cases)
    EXPECT_EQ(score_one(0.1, c.one, c.floor).pck_0_1, c.expected) << c.name;
}

TEST(KeypointMetric, OksArea) {
  // sigma 0.5 makes the variance (2 sigma)^2 = 1, so e = d^2 / (2 area + EPS).
  const OneCase cases[] = {
      // expected: mean_oks
      {"area w*h", {10, 0, 2, 20, 5}, 8.0, std::exp(-100.0 / (200.0 + 1e-9))},
      {"point-scale area floor^2", {8, 0, 2, 4, 4}, 8.0, std::exp(-64.0 / (128.0 + 1e-9))},
      {"zero box, floor 0: area EPS", {0, 0, 2, 0, 0}, 0.0, 1.0},
  };
  for (const OneCase& c : cases)
    EXPECT_DOUBLE_EQ(score_one(0.5, c.one, c.floor).mean_oks, c.expected) << c.name;
}

TEST(KeypointMetric, NanBoxSideReachesToleranceAndArea) {
  // A NaN side of either position makes the box side, the tolerance and the
  // OKS area NaN: the keypoint is not correct and its OKS is NaN.
  const double nan = std::nan("");
  const One cases[] = {{1, 0, 2, 20, nan}, {1, 0, 2, nan, 20}, {1, 0, 2, 4, nan}};
  for (const One& one : cases) {
    const KeypointScores r = score_one(0.1, one, 8.0);
    EXPECT_EQ(r.pck_0_1, 0.0) << one.w << " x " << one.h;
    EXPECT_TRUE(std::isnan(r.mean_oks)) << one.w << " x " << one.h;
  }
}

TEST(KeypointMetric, PoolsKeypointsAndAveragesInstances) {
  // Image 1: one labelled keypoint, correct. Image 2: three labelled, all
  // wrong, plus an unlabelled one whose coordinates must not matter.
  KeypointMetric m(at::full({2, 4}, 0.5, at::kDouble));
  m.add(f64({0, 0, 0, 50, 50, 0, 50, 50, 0, 50, 50, 0}, {1, 4, 3}),
        f64({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 4, 3}), f64({0, 0, 100, 100}), i64({1}));
  m.add(f64({30, 0, 1, 30, 0, 1, 30, 0, 1, 1e6, -1e6, 1}, {1, 4, 3}),
        f64({0, 0, 2, 0, 0, 2, 0, 0, 2, 0, 0, 0}, {1, 4, 3}), f64({0, 0, 100, 100}), i64({0}));
  const KeypointScores r = m.compute();
  EXPECT_EQ(r.pck_0_1, 0.25);
  EXPECT_DOUBLE_EQ(r.mean_oks, (1.0 + std::exp(-900.0 / (20000.0 + 1e-9))) / 2);
  const auto items = r.items();
  EXPECT_EQ(items[0].first, "pck_0.1");
  EXPECT_EQ(items[1].first, "mean_oks");
}

TEST(KeypointMetric, AccumulationRules) {
  KeypointMetric m(sigma(0.1));
  EXPECT_EQ(m.compute().pck_0_1, 0.0);
  EXPECT_EQ(m.compute().mean_oks, 0.0);
  // No box: nothing stored and nothing checked.
  m.add(at::zeros({7}), at::zeros({2, 2}), at::zeros({0}), at::zeros({3}));
  add_one(m, {0, 0, 0, 10, 10});  // unlabelled only
  EXPECT_EQ(m.compute().pck_0_1, 0.0);
  EXPECT_EQ(m.compute().mean_oks, 0.0);
  // The floor belongs to the call: 5 px error on a 10 px box passes with
  // floor 8 but not with floor 1 given to this call only; later calls use
  // the floor current at their time.
  add_one(m, {5, 0, 2, 10, 10}, 1.0);
  add_one(m, {5, 0, 2, 10, 10});
  m.pck_floor_px = 1.0;
  add_one(m, {5, 0, 2, 10, 10});
  EXPECT_DOUBLE_EQ(m.compute().pck_0_1, 1.0 / 3);
  EXPECT_DOUBLE_EQ(m.compute().pck_0_1, 1.0 / 3);
}

TEST(KeypointMetric, RejectsInputsThatDoNotFit) {
  KeypointMetric m(at::full({2, 1}, 0.1, at::kDouble));
  const at::Tensor k = at::zeros({1, 1, 3}, at::kDouble);
  const at::Tensor box = f64({0, 0, 1, 1});
  EXPECT_THROW(m.add(k, k, at::zeros({5}), i64({0})), ValueError);
  EXPECT_THROW(m.add(k, k, box, i64({2})), IndexError);
  EXPECT_THROW(m.add(k, k, box, i64({-1})), IndexError);
  EXPECT_THROW(m.add(k, at::zeros({1, 1, 2}), box, i64({0})), ValueError);
  EXPECT_THROW(m.add(at::zeros({1, 2, 3}), at::zeros({1, 2, 3}), box, i64({0})), ValueError);
  EXPECT_THROW(m.add(k, k, box, i64({0, 0})), ValueError);
  EXPECT_THROW(KeypointMetric(at::zeros({3})), ValueError);
  EXPECT_EQ(m.compute().pck_0_1, 0.0);
}

}  // namespace
}  // namespace nemrak::metrics
