/*
 * Tests PolylineMetric, which takes predicted and ground-truth point sequences shaped (n, P, 2)
 * with one box per pair and reduces them to PCK at 0.05, a chamfer distance divided by the box
 * diagonal plus 1e-9, and an endpoint error in raw units. The chamfer of a pair is the mean of its
 * two directed mean nearest-point distances, and reversing a sequence's point order changes
 * neither chamfer nor endpoint error. Each instance counts once in the averages, whichever add
 * call brought it. An empty box tensor makes add a no-op, while inputs that do not fit throw
 * ValueError and store nothing.
 */
#include "nemrak/metrics/polyline.hpp"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <limits>

#include "nemrak/utils/errors.hpp"

namespace nemrak::metrics {
namespace {

// One instance: its predicted and ground-truth points and its box.
at::Tensor line(std::vector<double> pts) {
  // The values form one instance of pts.size() / 2 points, shaped (1, P, 2); an odd count cannot
  // be viewed that way.
  return at::tensor(pts, at::kDouble).view({1, static_cast<std::int64_t>(pts.size() / 2), 2});
}
at::Tensor box(double x1, double y1, double x2, double y2) {
  return at::tensor(std::vector<double>{x1, y1, x2, y2}, at::kDouble);
}

// Each case uses a fresh metric, so the scores are those of one pair: the diagonal 50 comes from
// the 30 x 40 box, and the zero-size box leaves only 1e-9 in the divisor, giving 1 / 1e-9.
TEST(PolylineMetric, SinglePairs) {
  struct Case {
    const char* name;
    std::vector<double> pred, gt;
    at::Tensor box;
    double pck, chamfer, endpoint;
  };
  // In the different-counts case PCK is still 1, though the middle ground-truth point lies 5
  // units, more than 0.05 · 50 = 2.5, from both predicted points.
  const Case cases[] = {
      {"exact", {0, 0, 10, 0}, {0, 0, 10, 0}, box(0, 0, 10, 10), 1, 0, 0},
      {"exact in reverse order", {0, 0, 10, 0}, {10, 0, 0, 0}, box(0, 0, 10, 10), 1, 0, 0},
      {"one point, 5 units off, diagonal 50",
       {3, 4},
       {0, 0},
       box(0, 0, 30, 40),
       0,
       5 / (50 + 1e-9),
       5},
      {"signs of the box sides do not matter",
       {3, 4},
       {0, 0},
       box(30, 40, 0, 0),
       0,
       5 / (50 + 1e-9),
       5},
      {"zero-size box, exact", {1, 1}, {1, 1}, box(1, 1, 1, 1), 1, 0, 0},
      {"zero-size box, 1 unit off", {2, 1}, {1, 1}, box(1, 1, 1, 1), 0, 1 / 1e-9, 1},
      // Predicted 2 points, ground truth 3: pred->gt mean (0 + 0) / 2, gt->pred
      // mean (0 + 5 + 0) / 3; endpoints coincide.
      {"different point counts",
       {0, 0, 10, 0},
       {0, 0, 5, 0, 10, 0},
       box(0, 0, 30, 40),
       1,
       (5.0 / 3 / 2) / (50 + 1e-9),
       0},
  };
  for (const Case& c : cases) {
    PolylineMetric m;
    m.add(line(c.pred), line(c.gt), c.box);
    const PolylineScores r = m.compute();
    EXPECT_EQ(r.pck_0_05, c.pck) << c.name;
    EXPECT_DOUBLE_EQ(r.chamfer_mean, c.chamfer) << c.name;
    EXPECT_DOUBLE_EQ(r.endpoint_err, c.endpoint) << c.name;
  }
}

TEST(PolylineMetric, EveryInstanceWeighsTheSame) {
  // Image 1: one exact pair. Image 2: three pairs 5 units off (diagonal 50).
  PolylineMetric m;
  m.add(line({0, 0}), line({0, 0}), box(0, 0, 30, 40));
  // Three pairs in one call with a (3, 4) box tensor; together with the first call that makes four
  // instances, so the endpoint error is (0 + 5 + 5 + 5) / 4.
  m.add(at::tensor(std::vector<double>{3.0, 4, 3, 4, 3, 4}, at::kDouble).view({3, 1, 2}),
        at::zeros({3, 1, 2}, at::kDouble),
        at::tensor(std::vector<double>{0.0, 0, 30, 40, 0, 0, 30, 40, 0, 0, 30, 40}, at::kDouble)
            .view({3, 4}));
  const PolylineScores r = m.compute();
  EXPECT_EQ(r.pck_0_05, 0.25);
  EXPECT_DOUBLE_EQ(r.chamfer_mean, 3 * (5 / (50 + 1e-9)) / 4);
  EXPECT_DOUBLE_EQ(r.endpoint_err, 15.0 / 4);
  const auto items = r.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].first, "pck_0.05");
  EXPECT_EQ(items[1].first, "chamfer_mean");
  EXPECT_EQ(items[2].first, "endpoint_err");
}

TEST(PolylineMetric, NanDistancesReachTheMeans) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> pred, gt;
    bool chamfer_nan, endpoint_nan;
  };
  const Case cases[] = {
      // A NaN inner point: its nearest distance is NaN, the endpoints are exact.
      {"NaN inner point", {0, 0, nan, nan, 10, 0}, {0, 0, 5, 0, 10, 0}, true, false},
      // inf - inf: the reversed endpoint error is NaN, the forward one inf.
      {"NaN reversed endpoint error", {inf, 0, 0, 0}, {0, 0, inf, 0}, true, true},
  };
  for (const Case& c : cases) {
    PolylineMetric m;
    m.add(line(c.pred), line(c.gt), box(0, 0, 30, 40));
    const PolylineScores r = m.compute();
    // Neither a NaN nor an infinite distance ever counts as correct.
    EXPECT_EQ(r.pck_0_05, 0.0) << c.name;
    EXPECT_EQ(std::isnan(r.chamfer_mean), c.chamfer_nan) << c.name;
    EXPECT_EQ(std::isnan(r.endpoint_err), c.endpoint_nan) << c.name;
    if (!c.endpoint_nan) {
      EXPECT_EQ(r.endpoint_err, 0.0) << c.name;
    }
  }
}

TEST(PolylineMetric, EmptyAndRejectedInputs) {
  PolylineMetric m;
  // The shapes of pred and gt do not fit each other, yet no error is raised because the empty box
  // tensor ends the call first.
  m.add(at::zeros({9}), at::zeros({1}), at::zeros({0}));  // no box: nothing stored, nothing checked
  const PolylineScores r = m.compute();
  EXPECT_EQ(r.pck_0_05, 0.0);
  EXPECT_EQ(r.chamfer_mean, 0.0);
  EXPECT_EQ(r.endpoint_err, 0.0);
  // This first stored pair fixes the point count at 2 for all later calls.
  m.add(line({0, 0, 1, 1}), line({0, 0, 1, 1}), box(0, 0, 1, 1));
  EXPECT_THROW(m.add(line({0, 0}), line({0, 0, 1, 1}), box(0, 0, 1, 1)),
               ValueError);  // point count changed
  // Six values cannot be read as boxes of four.
  EXPECT_THROW(m.add(line({0, 0, 1, 1}), line({0, 0, 1, 1}), at::zeros({6})), ValueError);
  EXPECT_THROW(m.add(line({0, 0, 1, 1}), line({0, 0, 1, 1}), at::zeros({8})),
               ValueError);  // 2 boxes, 1 pair
  // The last dimension must be 2 (x, y); 3 is rejected.
  EXPECT_THROW(m.add(at::zeros({1, 2, 3}), line({0, 0, 1, 1}), box(0, 0, 1, 1)), ValueError);
  // Only the one accepted pair is scored, so none of the rejected calls left anything behind.
  EXPECT_EQ(m.compute().pck_0_05, 1.0);
}

}  // namespace
}  // namespace nemrak::metrics
