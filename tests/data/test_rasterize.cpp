/*
 * Checks the geometry helpers that turn annotations into grids and curves. rasterize_polygon fills
 * rings onto a uint8 mask at a cell stride, resample_polyline spaces a fixed number of points
 * along a curve, clip_segment and clip_polyline cut lines to a canvas, and canonicalize_polyline
 * picks a direction for a curve. Cell counts are worked by hand from the default stride of 4, with
 * coordinates rounded half to even. Resampling is compared bit for bit with golden tables.
 */
#include "nemrak/data/rasterize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/rasterize_detail.hpp"
#include "expect_error.hpp"
#include "golden/geometry_values.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::data {
namespace {

namespace g = golden::geometry;

Points square(float x0, float y0, float x1, float y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Masks hold only 0 and 1, so the nonzero count is the filled area in cells.
int cells(const cv::Mat& m) { return cv::countNonZero(m); }

// ---------------------------------------------------------------- polygons

TEST(RasterizePolygon, SizesAndSkippedRings) {
  // With defaults the mask is 160x160. A 600-pixel square covers cells 0 to 150 at stride 4, and
  // cells 0 to 300 at size 320 with stride 2, both ends inclusive.
  EXPECT_EQ(rasterize_polygon({}).size(), cv::Size(160, 160));
  EXPECT_EQ(cells(rasterize_polygon({})), 0);
  // Rings of two, one or no points draw nothing.
  EXPECT_EQ(cells(rasterize_polygon({{{0, 0}, {40, 40}}, {{8, 8}}, {}})), 0);
  const Rings big{square(0, 0, 600, 600)};
  const cv::Mat fine = rasterize_polygon(big, 320, 2);
  EXPECT_EQ(fine.size(), cv::Size(320, 320));
  EXPECT_EQ(fine.type(), CV_8UC1);
  EXPECT_EQ(cells(fine), 301 * 301);
  EXPECT_EQ(cells(rasterize_polygon(big)), 151 * 151);
}

struct FillCase {
  const char* name;
  Rings rings;
  int expected_cells;
};

// Cell counts of axis-aligned shapes at stride 4: outlines count, and the
// single fill applies the even-odd rule across all rings.
TEST(RasterizePolygon, FillsWithOutlinesAndEvenOddRule) {
  // At stride 4 the triangle covers 0..10 on each axis, so 11 + 10 + ... + 1 = 66 cells. The hole
  // keeps the inner outline but removes its 9x9 interior (cells 6..14). The half overlap spans 16
  // columns by 11 rows minus the 4x9 interior shared by both squares. For the ties case, 10 / 4 =
  // 2.5 rounds to 2 and 14 / 4 = 3.5 rounds to 4, giving 3x3 cells.
  const FillCase cases[] = {
      {"triangle of 3 points", {{{0, 0}, {40, 0}, {0, 40}}}, 66},
      {"degenerate ring inside one cell", {{{41, 41}, {42, 41}, {41, 42}}}, 1},
      {"two disjoint squares", {square(0, 0, 40, 40), square(80, 80, 120, 120)}, 2 * 121},
      {"hole inside", {square(0, 0, 80, 80), square(20, 20, 60, 60)}, 21 * 21 - 9 * 9},
      {"half overlap", {square(0, 0, 40, 40), square(20, 0, 60, 40)}, 11 * 16 - 4 * 9},
      {"wholly off the canvas", {square(-100, -100, -20, -20), square(700, 0, 800, 40)}, 0},
      {"crossing the border", {square(-40, -40, 40, 40)}, 11 * 11},
      {"ties to even: 10 -> 2, 14 -> 4", {square(10, 10, 14, 14)}, 9},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat mask = rasterize_polygon(c.rings);
    EXPECT_EQ(cells(mask), c.expected_cells);
    // The maximum check keeps the fill value at 1 rather than any larger value.
    double hi = 0;
    cv::minMaxLoc(mask, nullptr, &hi);
    EXPECT_LE(hi, 1.0);
  }
}

TEST(RasterizePolygon, HoleAndOverlapShapes) {
  const cv::Mat hole = rasterize_polygon({square(0, 0, 80, 80), square(20, 20, 60, 60)});
  EXPECT_EQ(hole.at<uchar>(10, 10), 0);  // inside both rings
  EXPECT_EQ(hole.at<uchar>(5, 10), 1);   // the inner ring's outline
  EXPECT_EQ(hole.at<uchar>(2, 10), 1);   // inside the outer ring only
  const cv::Mat overlap = rasterize_polygon({square(0, 0, 40, 40), square(20, 0, 60, 40)});
  EXPECT_EQ(overlap.at<uchar>(5, 7), 0);
  EXPECT_EQ(overlap.at<uchar>(5, 5), 1);
  EXPECT_EQ(overlap.at<uchar>(5, 10), 1);
  EXPECT_EQ(overlap.at<uchar>(5, 12), 1);
  const cv::Mat ties = rasterize_polygon({square(10, 10, 14, 14)});
  // Column 1 lies left of the rounded start 2, and column 5 lies right of the rounded end 4.
  EXPECT_EQ(ties.at<uchar>(2, 1), 0);
  EXPECT_EQ(ties.at<uchar>(2, 2), 1);
  EXPECT_EQ(ties.at<uchar>(4, 4), 1);
  EXPECT_EQ(ties.at<uchar>(4, 5), 0);
}

TEST(RasterizePolygon, FarVerticesSaturateAndNanIsRejected) {
  const float far = 1e12f;
  // A vertex at 1e12 saturates instead of overflowing, so the square covers the whole canvas. A
  // NaN vertex raises ValueError.
  EXPECT_EQ(cells(rasterize_polygon({square(0, 0, far, far)})), 160 * 160);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(rasterize_polygon({{{0, 0}, {nan, 4}, {4, 4}}}), ValueError);
}

// ---------------------------------------------------------------- resampling

Points from_flat(const float* v, std::size_t count) {
  Points out;
  // A trailing odd value is dropped.
  for (std::size_t i = 0; i + 1 < count; i += 2) out.push_back({v[i], v[i + 1]});
  return out;
}

TEST(ResamplePolyline, MatchesNumPyBitForBit) {
  struct Golden {
    Points in;
    int n;
    Points out;
  };
  const Golden cases[] = {
      {from_flat(g::RESAMPLE_IN_0, std::size(g::RESAMPLE_IN_0)), g::RESAMPLE_N_0,
       from_flat(g::RESAMPLE_OUT_0, std::size(g::RESAMPLE_OUT_0))},
      {from_flat(g::RESAMPLE_IN_1, std::size(g::RESAMPLE_IN_1)), g::RESAMPLE_N_1,
       from_flat(g::RESAMPLE_OUT_1, std::size(g::RESAMPLE_OUT_1))},
  };
  // Equality is exact: outputs must match the float results of the reference tables bit for bit.
  for (const Golden& c : cases) EXPECT_EQ(resample_polyline(c.in, c.n), c.out);
}

TEST(ResamplePolyline, WorkedExamples) {
  Points line16;
  for (int i = 0; i < 16; ++i) line16.push_back({static_cast<float>(i), 0});
  // The default count is 16, so a 15-pixel line gives one point per pixel. Three points on the
  // 20-long L-shape land at arc lengths 0, 10 and 20, which are its vertices.
  EXPECT_EQ(resample_polyline({{0, 0}, {15, 0}}), line16);
  EXPECT_EQ(resample_polyline({{0, 0}, {10, 0}, {10, 10}}, 3), (Points{{0, 0}, {10, 0}, {10, 10}}));
  // Zero-length segments change nothing.
  EXPECT_EQ(resample_polyline({{0, 0}, {0, 0}, {10, 0}, {10, 0}, {10, 10}}, 3),
            (Points{{0, 0}, {10, 0}, {10, 10}}));
  // n = 1: the last point is written after the first.
  EXPECT_EQ(resample_polyline({{1, 2}, {3, 4}}, 1), (Points{{3, 4}}));
}

TEST(ResamplePolyline, DegenerateInputs) {
  // Empty input gives empty output for any n, and a curve of zero length repeats its point n
  // times. n = 0 on a curve with length raises an IndexError whose text mirrors NumPy's, and
  // negative n raises ValueError.
  for (int n : {0, 1, 16}) EXPECT_TRUE(resample_polyline({}, n).empty());
  EXPECT_EQ(resample_polyline({{3, 4}}, 3), (Points(3, Point{3, 4})));
  EXPECT_EQ(resample_polyline({{3, 4}, {3, 4}, {3, 4}}, 2), (Points(2, Point{3, 4})));
  EXPECT_TRUE(resample_polyline({{3, 4}, {3, 4}}, 0).empty());
  EXPECT_ERROR(resample_polyline({{0, 0}, {1, 0}}, 0), IndexError,
               "index 0 is out of bounds for axis 0 with size 0");
  EXPECT_THROW(resample_polyline({{0, 0}, {1, 0}}, -1), ValueError);
}

// ---------------------------------------------------------------- clipping

TEST(ClipSegment, LiangBarskyRanges) {
  using Range = std::optional<std::pair<double, double>>;
  struct Case {
    const char* name;
    Point p, q;
    Range expected;
  };
  const Case cases[] = {
      {"inside", {10, 10}, {20, 30}, Range{{0.0, 1.0}}},
      {"through", {-10, 50}, {110, 50}, Range{{10.0 / 120.0, 110.0 / 120.0}}},
      {"corner touch", {-10, 10}, {10, -10}, Range{{0.5, 0.5}}},
      {"on the border x = 0", {0, 10}, {0, 90}, Range{{0.0, 1.0}}},
      {"just beyond x = 0", {-0.001f, 10}, {-0.001f, 90}, std::nullopt},
      {"misses", {-10, -10}, {-1, 200}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is the interval [t0, t1] of p + t (q - p) that lies inside [0, 100] x [0, 100],
    // borders included. "through" enters at x = 0 when t = 10/120 and leaves at x = 100 when t =
    // 110/120. A corner touch gives the single value 0.5.
    EXPECT_EQ(detail::clip_segment(c.p, c.q, 100, 100), c.expected);
  }
}

TEST(ClipPolyline, KeepsTheLongestPiece) {
  struct Case {
    const char* name;
    Points in, expected;
  };
  // In the longer-second case the first piece runs (10,10) to (10,0), length 10, and the second
  // runs (20,0) to (20,60), length 60, so the second wins. With equal lengths the earlier piece is
  // kept. In the last case the off-canvas vertex (50,150) splits the line at y = 100, and the
  // re-entry x = 50 + 40 * 50/130 starts the longer piece.
  const Case cases[] = {
      {"wholly on the canvas", {{1, 2}, {50, 60}, {99, 3}}, {{1, 2}, {50, 60}, {99, 3}}},
      {"too short", {{5, 5}}, {}},
      {"wholly off the canvas", {{-5, -5}, {-50, 20}}, {}},
      {"crossing", {{-10, 50}, {110, 50}}, {{0, 50}, {100, 50}}},
      {"corner touch", {{-10, 10}, {10, -10}}, {{0, 0}, {0, 0}}},
      {"leaves and returns, longer second",
       {{10, 10}, {10, -10}, {20, -10}, {20, 60}},
       {{20, 0}, {20, 60}}},
      {"leaves and returns, equal pieces",
       {{10, 10}, {10, -10}, {20, -10}, {20, 10}},
       {{10, 10}, {10, 0}}},
      {"one vertex off: exit and re-entry do not join",
       {{10, 50}, {50, 150}, {90, 20}},
       {{50 + 40 * (50.0f / 130.0f), 100}, {90, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Points out = clip_polyline(c.in, 100, 100);
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The 1e-4 tolerance allows for float rounding of computed crossing points.
      EXPECT_NEAR(out[i][0], c.expected[i][0], 1e-4) << i;
      EXPECT_NEAR(out[i][1], c.expected[i][1], 1e-4) << i;
    }
  }
  // A piece starts at its first input point exactly.
  const Points in{{1.1f, 2.2f}, {50.3f, 60.7f}, {99.9f, 3.3f}};
  EXPECT_EQ(clip_polyline(in, 100, 100).front(), in.front());
}

TEST(ClipPolyline, JoinsSegmentsWithinTolerance) {
  // The middle vertex sits exactly on the border: the clipped ends meet there.
  const Points out = clip_polyline({{10, 50}, {100, 50}, {50, 90}}, 100, 100);
  // Three points show the two clipped segments merged into one piece instead of two pieces.
  EXPECT_EQ(out.size(), 3u);
}

// ---------------------------------------------------------------- orientation

TEST(CanonicalizePolyline, OrdersEndpointsByXThenY) {
  struct Case {
    Points in, expected;
  };
  const Case cases[] = {
      {{{5, 0}, {1, 9}}, {{1, 9}, {5, 0}}},
      {{{3, 8}, {0, 0}, {3, 2}}, {{3, 2}, {0, 0}, {3, 8}}},
      {{{1, 9}, {5, 0}}, {{1, 9}, {5, 0}}},
      {{{2, 2}, {7, 1}, {2, 2}}, {{2, 2}, {7, 1}, {2, 2}}},
      {{{4, 4}}, {{4, 4}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // A curve is reversed when its last endpoint is smaller by x, or by y when the x values tie.
    // Equal endpoints, single points and empty input stay as given, and a second call changes
    // nothing.
    const Points once = canonicalize_polyline(c.in);
    EXPECT_EQ(once, c.expected);
    EXPECT_EQ(canonicalize_polyline(once), once);
  }
}

}  // namespace
}  // namespace nemrak::data
