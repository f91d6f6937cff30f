/*
 * Tests mask_to_polygons, which traces the outer boundary of each foreground blob in a
 * single-channel mask and returns simplified rings. The cases cover how mask values of several
 * depths count as foreground, filtering by contour area, degenerate blobs, lost holes, the exact
 * corners of a square, and a simplification tolerance that scales with the perimeter.
 * Multi-channel and empty masks are refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/imgproc.hpp>

#include "nemrak/infer/polygonize.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::infer {
namespace {

// A zero mask, 32 wide and 24 high by default, with each rectangle set to `value`.
cv::Mat filled(int type, double value, const std::vector<cv::Rect>& rects,
               cv::Size size = {32, 24}) {
  cv::Mat m = cv::Mat::zeros(size, type);
  for (const cv::Rect& r : rects) m(r).setTo(value);
  return m;
}

TEST(MaskToPolygons, CastDecidesForegroundAndAreaFilters) {
  struct Case {
    const char* name;
    cv::Mat mask;
    double min_area;
    std::size_t polygons;
  };
  // The boundary runs through pixel centres, so a 4 × 4 pixel square traces a 3 × 3 outline of
  // area 9.
  const cv::Rect square(5, 7, 4, 4);  // contour area 9
  // The expected counts show how values map to foreground: 0.99 counts as background and 256 in an
  // int mask wraps to 0, while −1 counts as foreground.
  const Case cases[] = {
      {"all zero", cv::Mat::zeros(24, 32, CV_8U), 9.0, 0},
      {"probabilities below 1 cast to 0", filled(CV_32F, 0.99, {square}), 9.0, 0},
      {"float ones", filled(CV_32F, 1.0, {square}), 9.0, 1},
      {"uint8 255", filled(CV_8U, 255, {square}), 9.0, 1},
      {"int 256 wraps to 0", filled(CV_32S, 256, {square}), 9.0, 0},
      {"negative int is foreground", filled(CV_16S, -1, {square}), 9.0, 1},
      {"area equal to min_area survives", filled(CV_8U, 1, {square}), 9.0, 1},
      {"3 x 4 rectangle has area 6", filled(CV_8U, 1, {cv::Rect(5, 7, 3, 4)}), 9.0, 0},
      {"single pixel", filled(CV_8U, 1, {cv::Rect(3, 3, 1, 1)}), 0.5, 0},
      {"one-pixel line simplifies to 2 vertices", filled(CV_8U, 1, {cv::Rect(2, 5, 20, 1)}), 0.0,
       0},
      {"two blobs", filled(CV_8U, 1, {square, cv::Rect(20, 2, 6, 6)}), 9.0, 2},
      {"bool-like doubles", filled(CV_64F, 1.0, {cv::Rect(0, 0, 10, 10)}), 9.0, 1},
  };
  // Only the number of rings is checked here; shapes are checked below.
  for (const Case& c : cases)
    EXPECT_EQ(mask_to_polygons(c.mask, c.min_area).size(), c.polygons) << c.name;
}

TEST(MaskToPolygons, SquareGivesItsCornerPixels) {
  const cv::Mat mask = filled(CV_8U, 1, {cv::Rect(5, 7, 4, 4)});
  const data::Rings rings = mask_to_polygons(mask);
  ASSERT_EQ(rings.size(), 1u);
  data::Points corners = rings[0];
  EXPECT_EQ(corners.front(), (data::Point{5, 7}));  // the tracer starts at the top-left pixel
  std::sort(corners.begin(), corners.end());
  // The corners are the outermost pixels themselves: columns 5 to 8 and rows 7 to 10, not the
  // pixel edges at 9 and 11.
  EXPECT_EQ(corners, (data::Points{{5, 7}, {5, 10}, {8, 7}, {8, 10}}));
}

TEST(MaskToPolygons, HoleIsLost) {
  // A 12 × 12 square with a 4 × 4 hole: only the outer boundary is kept, so the ring is the plain
  // square's four corners.
  cv::Mat mask = filled(CV_8U, 1, {cv::Rect(4, 4, 12, 12)});
  mask(cv::Rect(8, 8, 4, 4)).setTo(0);
  const data::Rings rings = mask_to_polygons(mask);
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_EQ(rings[0].size(), 4u);
}

// Largest distance of the blob's traced boundary from the simplified ring.
double max_deviation(const cv::Mat& mask, const data::Points& ring) {
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  std::vector<cv::Point2f> poly;
  for (const auto& p : ring) poly.emplace_back(p[0], p[1]);
  double worst = 0;
  // pointPolygonTest with measureDist true returns the signed distance to the ring; its absolute
  // value is the deviation of that boundary pixel.
  for (const cv::Point& p : contours.at(0)) {
    worst = std::max(worst, std::abs(cv::pointPolygonTest(poly, cv::Point2f(p), true)));
  }
  return worst;
}

TEST(MaskToPolygons, ToleranceGrowsWithPerimeter) {
  struct Case {
    int radius;
    double tolerance;  // 0.005 x perimeter, at least 1
  };
  // A digital circle's traced perimeter is close to 2 pi r: radius 160 gives
  // about 1000 pixels (tolerance about 5), radius 16 about 100 (tolerance 1).
  for (const Case& c : {Case{160, 5.0}, Case{16, 1.0}}) {
    // Ten pixels of margin on every side keep the filled circle off the mask border.
    cv::Mat mask = cv::Mat::zeros(2 * c.radius + 20, 2 * c.radius + 20, CV_8U);
    cv::circle(mask, {c.radius + 10, c.radius + 10}, c.radius, 1, -1);
    const data::Rings rings = mask_to_polygons(mask);
    ASSERT_EQ(rings.size(), 1u);
    const double dev = max_deviation(mask, rings[0]);
    // Five percent of slack covers the perimeter differing from 2πr.
    EXPECT_LE(dev, c.tolerance * 1.05) << c.radius;
    // For radius 160 a deviation above 2 shows that the larger tolerance was used, not just the
    // one-pixel floor.
    if (c.tolerance > 1.0) {
      EXPECT_GT(dev, 2.0) << "simplified with the 1-pixel floor only";
    }
  }
}

TEST(MaskToPolygons, RejectsMultiChannelMasks) {
  // Three channels and an empty Mat both raise ValueError.
  EXPECT_THROW(mask_to_polygons(cv::Mat::zeros(4, 4, CV_8UC3)), ValueError);
  EXPECT_THROW(mask_to_polygons(cv::Mat()), ValueError);
}

}  // namespace
}  // namespace nemrak::infer
