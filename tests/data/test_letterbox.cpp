/*
 * Checks letterbox, which scales an image by one ratio so its longer side fits a square canvas,
 * centres it and fills the rest with a constant, returning the canvas with a Meta record of the
 * original size, ratio and padding. Canvases are compared pixel for pixel against hand-built
 * expectations. Then come the error cases, the tuple-like access of Meta, and the point transforms
 * that use the same Meta to map coordinates into the canvas and back.
 */
#include "nemrak/data/letterbox.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "expect_error.hpp"
#include "golden/geometry_values.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::data {
namespace {

namespace g = golden::geometry;

struct SizeCase {
  int w, h, size;
  double r;
  int new_w, new_h, pad_x, pad_y;
};

// Uniform grey survives bilinear resampling unchanged, so the placed region
// and the padding can be told apart exactly on any OpenCV version.
TEST(Letterbox, PlacesScaledImageAndPadsWithRoundedHalves) {
  // Each row gives input size, canvas size, expected ratio, scaled size and top-left padding. For
  // example, 1280x722 at 640 gives r = 0.5 and height 361, and the 279 spare rows split as 139
  // above and 140 below.
  const SizeCase cases[] = {
      {640, 480, 640, 1.0, 640, 480, 0, 80},    // no resampling
      {1280, 720, 640, 0.5, 640, 360, 0, 140},  // shrink
      {1280, 722, 640, 0.5, 640, 361, 0, 139},  // odd padding: extra row at the bottom
      {1280, 717, 640, 0.5, 640, 358, 0, 141},  // 358.5 rounds to even
      {320, 240, 640, 2.0, 640, 480, 0, 80},    // enlarge
      {480, 640, 640, 1.0, 480, 640, 80, 0},    // portrait: padding in columns
      {723, 1280, 640, 0.5, 362, 640, 139, 0},  // 361.5 rounds to even
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const cv::Mat img(c.h, c.w, CV_8UC3, cv::Scalar::all(50));
    const auto [canvas, meta] = letterbox(img, c.size);
    EXPECT_EQ(meta, (Meta{c.w, c.h, c.r, c.pad_x, c.pad_y, ""}));
    ASSERT_EQ(canvas.size(), cv::Size(c.size, c.size));
    ASSERT_EQ(canvas.type(), CV_8UC3);

    const cv::Rect placed(c.pad_x, c.pad_y, c.new_w, c.new_h);
    // 114 is the fill used when no pad value is passed. The expectation is that fill with the
    // scaled rectangle set to 50.
    cv::Mat expected(c.size, c.size, CV_8UC3, cv::Scalar::all(114));
    expected(placed).setTo(cv::Scalar::all(50));
    EXPECT_EQ(cv::norm(canvas, expected, cv::NORM_INF), 0.0);
  }
}

TEST(Letterbox, CanvasIsANewArrayAndInputIsUntouched) {
  cv::Mat img(480, 640, CV_8UC3);
  cv::randu(img, 0, 256);
  const cv::Mat before = img.clone();
  // The default canvas is 640, so a 640x480 input sits unscaled at rows 80 to 559.
  auto [canvas, meta] = letterbox(img);
  EXPECT_EQ(cv::norm(canvas(cv::Rect(0, 80, 640, 480)), img, cv::NORM_INF), 0.0);
  canvas.setTo(cv::Scalar::all(0));
  // Zeroing the canvas leaves the input equal to its earlier clone, so the two share no pixels.
  EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
}

TEST(Letterbox, KeepsDepthAndPadsEveryChannel) {
  const cv::Mat img(100, 200, CV_16UC4, cv::Scalar::all(1000));
  // Ratio 64 / 200 = 0.32 makes the height 32, so pad_y = (64 - 32) / 2 = 16. Rows 16 to 47 hold
  // the image and row 48 is the first bottom padding row.
  const auto [canvas, meta] = letterbox(img, 64, 7);
  EXPECT_EQ(canvas.type(), CV_16UC4);
  EXPECT_EQ(meta.pad_y, 16);
  EXPECT_EQ(canvas.at<cv::Vec4w>(0, 0), cv::Vec4w(7, 7, 7, 7));
  EXPECT_EQ(canvas.at<cv::Vec4w>(16, 0), cv::Vec4w(1000, 1000, 1000, 1000));
  EXPECT_EQ(canvas.at<cv::Vec4w>(48, 63), cv::Vec4w(7, 7, 7, 7));
}

TEST(Letterbox, RejectsImagesWithoutPixelsOrWithAVanishingSide) {
  // A zero side raises a division error rather than yielding an empty canvas. A non-positive size
  // is checked separately and raises ValueError naming the value.
  for (const cv::Size size : {cv::Size(0, 10), cv::Size(10, 0), cv::Size(0, 0)}) {
    const cv::Mat img(size, CV_8UC3);
    SCOPED_TRACE(testing::Message() << size);
    EXPECT_ERROR(letterbox(img), ZeroDivisionError, "division by zero");
  }
  for (int size : {0, -2}) {
    EXPECT_ERROR(letterbox(cv::Mat(4, 4, CV_8UC3), size), ValueError,
                 "letterbox size must be positive, got " + std::to_string(size));
  }
  // 2000 x 1 at 640: the height rounds to 0 pixels and the resize refuses it.
  EXPECT_THROW(letterbox(cv::Mat(1, 2000, CV_8UC3, cv::Scalar::all(0))), cv::Exception);
}

TEST(Meta, ReadableByNameAndPosition) {
  EXPECT_EQ(Meta{}.image_id, "");
  const Meta m{1280, 720, 0.5, 0, 140, ""};
  // Meta supports structured bindings and std::get, so its six fields keep the order w, h, r,
  // pad_x, pad_y, image_id.
  static_assert(std::tuple_size_v<Meta> == 6);
  static_assert(std::is_same_v<std::tuple_element_t<2, Meta>, double>);
  const auto [w, h, r, pad_x, pad_y, image_id] = m;
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  EXPECT_EQ(r, 0.5);
  EXPECT_EQ(pad_x, 0);
  EXPECT_EQ(pad_y, 140);
  EXPECT_EQ(image_id, "");
  EXPECT_EQ(get<4>(m), 140);
}

TEST(MetaPoints, MatchNumPyFloat32Arithmetic) {
  // Points are read from the golden table in x, y pairs. Forward and inverse results must equal
  // the reference values exactly, not within a tolerance.
  const Meta meta{1917, 1080, g::META_R[0], 0, 139, ""};
  Points pts;
  for (std::size_t i = 0; i < std::size(g::META_PTS); i += 2) {
    pts.push_back({g::META_PTS[i], g::META_PTS[i + 1]});
  }
  const Points fwd = apply_meta_points(pts, meta);
  const Points inv = invert_meta_points(fwd, meta);
  ASSERT_EQ(fwd.size(), pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    EXPECT_EQ(fwd[i][0], g::META_FWD[2 * i]) << i;
    EXPECT_EQ(fwd[i][1], g::META_FWD[2 * i + 1]) << i;
    EXPECT_EQ(inv[i][0], g::META_INV[2 * i]) << i;
    EXPECT_EQ(inv[i][1], g::META_INV[2 * i + 1]) << i;
  }
  // The origin lands on the padding offset; nothing is clamped.
  EXPECT_EQ(apply_meta_points(Point{0, 0}, meta), (Point{0, 139}));
}

TEST(MetaPoints, CopyFurtherColumnsAndHandleEmptyInput) {
  const Meta meta{100, 50, 2.0, 3, 4, "x"};
  const Keypoints kp{{1, 2, 2}, {-5, 60, 0.5f}};
  // Forward maps x to x * r + pad_x and y to y * r + pad_y, so (1, 2) becomes (5, 8) and (-5, 60)
  // becomes (-7, 124). The third column passes through unchanged, and results outside the canvas
  // are kept.
  EXPECT_EQ(apply_meta_points(kp, meta), (Keypoints{{5, 8, 2}, {-7, 124, 0.5f}}));
  EXPECT_EQ(invert_meta_points(Keypoints{{5, 8, 2}}, meta), (Keypoints{{1, 2, 2}}));
  EXPECT_TRUE(apply_meta_points(Points{}, meta).empty());
}

}  // namespace
}  // namespace nemrak::data
