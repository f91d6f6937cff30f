// The fused HSV jitter pass against the OpenCV calls it replaces: every 8-bit
// colour forward, every HSV value backward, random images through the whole
// chain. Rows are laid out so that both OpenCV's vector blocks and its
// per-pixel row tails are covered.
#include "data/augment_hsv.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include <opencv2/imgproc.hpp>

#include "data/augment_detail.hpp"
#include "expect_error.hpp"
#include "nemrak/data/augment.hpp"
#include "nemrak/utils/random.hpp"

namespace nemrak::data {
namespace {

// `img` becomes the 65536 pixels (first, i >> 8, i & 255) in rows of
// `width`, the last row padded with zeros: one slab of an exhaustive sweep.
// Buffers are reused from slab to slab: fresh pages are slow to fault in.
void fill_slab(int first, int width, cv::Mat& img) {
  img.create((65536 + width - 1) / width, width, CV_8UC3);
  auto* p = img.ptr<cv::Vec3b>();
  for (int i = 0; i < img.rows * width; ++i) {
    p[i] = i < 65536 ? cv::Vec3b(first, i >> 8, i & 255) : cv::Vec3b::all(0);
  }
}

// The chain the fused pass replaces: OpenCV's three calls.
cv::Mat three_calls(const cv::Mat& rgb, const cv::Mat& lut) {
  cv::Mat out;
  cv::cvtColor(rgb, out, cv::COLOR_RGB2HSV);
  cv::LUT(out, lut, out);
  cv::cvtColor(out, out, cv::COLOR_HSV2RGB);
  return out;
}

// Locates the first differing pixel, for a readable failure.
::testing::AssertionResult same_pixels(const cv::Mat& got, const cv::Mat& want,
                                       const cv::Mat& input) {
  if (cv::norm(got, want, cv::NORM_INF) == 0) return ::testing::AssertionSuccess();
  cv::Mat diff;
  cv::compare(got.reshape(1), want.reshape(1), diff, cv::CMP_NE);
  cv::Point at;
  cv::minMaxLoc(diff, nullptr, nullptr, nullptr, &at);
  const int y = at.y, x = at.x / 3;
  return ::testing::AssertionFailure()
         << "at row " << y << " column " << x << " of " << input.cols << ": input "
         << input.at<cv::Vec3b>(y, x) << " gives " << got.at<cv::Vec3b>(y, x) << ", OpenCV "
         << want.at<cv::Vec3b>(y, x);
}

class HsvFused : public ::testing::Test {
 protected:
  void SetUp() override {
    cv::setNumThreads(1);
    if (!detail::hsv_fused_supported()) {
      GTEST_SKIP() << "no AVX2 here: hsv_jitter makes OpenCV's calls";
    }
  }
};

// Where the fused pass can run, its self-check accepts it; the sweeps below
// show any pixel where it would not.
TEST_F(HsvFused, IsUsedWhereSupported) { EXPECT_TRUE(detail::hsv_fused_available()); }

// Every colour, in slabs of one red value: 256-pixel rows are whole vector
// blocks, 31-pixel rows tails only.
TEST_F(HsvFused, ForwardMatchesOpenCvOnEveryColour) {
  const cv::Mat identity = detail::hsv_lut(1.0, 1.0, 1.0);  // hues stay below 180
  cv::Mat rgb, want, got;
  for (int width : {256, 31}) {
    for (int red = 0; red < 256; ++red) {
      fill_slab(red, width, rgb);
      cv::cvtColor(rgb, want, cv::COLOR_RGB2HSV);
      detail::hsv_fused_forward(rgb, identity, got);
      const auto same = same_pixels(got, want, rgb);
      if (!same) {
        ADD_FAILURE() << same.message();
        break;
      }
    }
  }
}

// Every HSV value with a hue below 180, in slabs of one hue.
TEST_F(HsvFused, BackwardMatchesOpenCvOnEveryHsvValue) {
  cv::Mat hsv, want, got;
  for (int width : {256, 31}) {
    for (int hue = 0; hue < 180; ++hue) {
      fill_slab(hue, width, hsv);
      cv::cvtColor(hsv, want, cv::COLOR_HSV2RGB);
      detail::hsv_fused_backward(hsv, got);
      const auto same = same_pixels(got, want, hsv);
      if (!same) {
        ADD_FAILURE() << same.message();
        break;
      }
    }
  }
}

TEST_F(HsvFused, WholeChainMatchesOpenCvOnRandomImages) {
  std::mt19937 gen(19);
  std::uniform_real_distribution<double> gain(-1.0, 1.0);
  const cv::Size sizes[] = {{1, 1}, {31, 3}, {32, 2}, {33, 5}, {100, 7}, {1280, 4}, {97, 64}};
  for (const cv::Size& size : sizes) {
    for (int trial = 0; trial < 4; ++trial) {
      cv::Mat img(size, CV_8UC3);
      cv::randu(img, 0, 256);
      // Wide gains too: tables that wrap hues and clip saturation and value.
      const cv::Mat lut =
          detail::hsv_lut(1.0 + 2.0 * gain(gen), 1.0 + 2.0 * gain(gen), 1.0 + 2.0 * gain(gen));
      const cv::Mat want = three_calls(img, lut);
      cv::Mat got;
      detail::hsv_fused(img, lut, got);
      EXPECT_TRUE(same_pixels(got, want, img)) << size;
    }
  }
}

// A view into a wider image: rows are strided and blocks start mid-buffer.
TEST_F(HsvFused, ReadsAViewWithoutTouchingIt) {
  cv::Mat big(9, 80, CV_8UC3);
  cv::randu(big, 0, 256);
  const cv::Mat view = big(cv::Rect(3, 2, 70, 6));
  const cv::Mat before = big.clone();
  const cv::Mat lut = detail::hsv_lut(0.99, 1.5, 0.7);
  const cv::Mat want = three_calls(view, lut);
  cv::Mat got;
  detail::hsv_fused(view, lut, got);
  EXPECT_TRUE(same_pixels(got, want, view));
  EXPECT_EQ(cv::norm(big, before, cv::NORM_INF), 0.0);
}

TEST_F(HsvFused, RefusesOtherInputs) {
  const cv::Mat lut = detail::hsv_lut(1.0, 1.0, 1.0);
  cv::Mat out;
  EXPECT_ERROR(detail::hsv_fused(cv::Mat(2, 2, CV_8UC1), lut, out), ValueError,
               "expected an 8-bit three-channel image");
  EXPECT_ERROR(detail::hsv_fused(cv::Mat(2, 2, CV_8UC3), lut.colRange(0, 255), out), ValueError,
               "expected a (1, 256) 8-bit three-channel table");
}

// hsv_jitter, fused or not, gives the chain's pixels for the tables of its draws.
TEST(HsvJitterChain, EqualsOpenCvCallsForItsDraws) {
  cv::Mat img(45, 70, CV_8UC3);
  cv::randu(img, 0, 256);
  const HsvJitterOptions opt{.h = 0.5, .s = 0.9, .v = 0.9};
  for (std::uint32_t seed : {0u, 1u, 2u}) {
    utils::np_random().seed(seed);
    const std::vector<double> u = utils::np_random().uniform(-1.0, 1.0, 3);
    const cv::Mat lut = detail::hsv_lut(u[0] * opt.h + 1.0, u[1] * opt.s + 1.0, u[2] * opt.v + 1.0);
    const cv::Mat want = three_calls(img, lut);
    utils::np_random().seed(seed);
    EXPECT_TRUE(same_pixels(hsv_jitter(img, opt), want, img)) << seed;
  }
}

// With OpenCV's optimised code switched off, its colour code changes, and
// hsv_jitter follows it.
TEST(HsvJitterChain, FollowsOpenCvWithOptimisationsOff) {
  struct Restore {
    ~Restore() { cv::setUseOptimized(true); }
  } restore;
  cv::setUseOptimized(false);
  EXPECT_FALSE(detail::hsv_fused_supported());
  cv::Mat img(5, 37, CV_8UC3);
  cv::randu(img, 0, 256);
  utils::np_random().seed(4);
  const std::vector<double> u = utils::np_random().uniform(-1.0, 1.0, 3);
  const cv::Mat lut = detail::hsv_lut(u[0] * 0.5 + 1.0, u[1] * 0.9 + 1.0, u[2] * 0.9 + 1.0);
  const cv::Mat want = three_calls(img, lut);
  utils::np_random().seed(4);
  EXPECT_TRUE(same_pixels(hsv_jitter(img, {.h = 0.5, .s = 0.9, .v = 0.9}), want, img));
}

}  // namespace
}  // namespace nemrak::data
