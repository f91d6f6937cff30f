/*
 * Turns a 2-D single-channel mask into simplified outer polygons. The mask is first copied into a
 * new uint8 buffer that keeps the low byte of each truncated value, so any nonzero byte counts as
 * foreground for findContours. Each outer contour is then dropped if its area is below min_area,
 * simplified with a perimeter-based tolerance, and kept only with at least three vertices.
 */
#include "nemrak/infer/polygonize.hpp"

#include <algorithm>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/numeric.hpp"

namespace nemrak::infer {

namespace {

template <class T>
void cast_rows(const cv::Mat& mask, cv::Mat& out) {
  for (int r = 0; r < mask.rows; ++r) {
    const T* src = mask.ptr<T>(r);
    std::uint8_t* dst = out.ptr<std::uint8_t>(r);
    for (int c = 0; c < mask.cols; ++c) {
      if constexpr (std::is_floating_point_v<T>) {
        // Values are truncated before masking, with 0 as the fallback passed to trunc_to_int_or.
        // Example: 0.9 gives 0, and 256.7 gives 256, whose low byte is 0, so both become
        // background.
        dst[c] = static_cast<std::uint8_t>(utils::trunc_to_int_or(src[c], 0) & 0xFF);
      } else {
        // Integers wrap to the low byte: -1 becomes 255 and 256 becomes 0.
        dst[c] = static_cast<std::uint8_t>(static_cast<std::int64_t>(src[c]) & 0xFF);
      }
    }
  }
}

// astype(uint8): always a new array, never a view of the caller's mask.
cv::Mat cast_to_u8(const cv::Mat& mask) {
  cv::Mat out(mask.rows, mask.cols, CV_8U);
  switch (mask.depth()) {
    case CV_8U:
      mask.copyTo(out);
      break;
    case CV_8S:
      cast_rows<std::int8_t>(mask, out);
      break;
    case CV_16U:
      cast_rows<std::uint16_t>(mask, out);
      break;
    case CV_16S:
      cast_rows<std::int16_t>(mask, out);
      break;
    case CV_32S:
      cast_rows<std::int32_t>(mask, out);
      break;
    case CV_32F:
      cast_rows<float>(mask, out);
      break;
    case CV_64F:
      cast_rows<double>(mask, out);
      break;
    default:
      throw ValueError("mask_to_polygons: unsupported mask depth");
  }
  return out;
}

}  // namespace

data::Rings mask_to_polygons(const cv::Mat& mask, double min_area) {
  if (mask.dims != 2 || mask.channels() != 1) {
    throw ValueError("mask_to_polygons: the mask must be a 2-D single-channel array");
  }
  data::Rings polygons;
  // An empty mask returns no polygons before any contour search.
  if (mask.empty()) return polygons;
  std::vector<std::vector<cv::Point>> contours;
  // RETR_EXTERNAL drops holes and nested contours, and CHAIN_APPROX_SIMPLE compresses straight
  // runs.
  cv::findContours(cast_to_u8(mask), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  std::vector<cv::Point> simplified;
  for (const auto& contour : contours) {
    // Area and tolerance come from the contour as found; the vertex minimum
    // applies to the simplified ring.
    if (cv::contourArea(contour) < min_area) continue;
    // Tolerance is 0.5% of the closed perimeter, at least one pixel. Example: perimeter 400 gives
    // 2.0, while perimeter 100 gives 0.5, raised to 1.0.
    const double eps = std::max(1.0, 0.005 * cv::arcLength(contour, true));
    cv::approxPolyDP(contour, simplified, eps, true);
    if (simplified.size() < 3) continue;
    data::Points ring;
    ring.reserve(simplified.size());
    for (const cv::Point& p : simplified)
      ring.push_back({static_cast<float>(p.x), static_cast<float>(p.y)});
    polygons.push_back(std::move(ring));
  }
  return polygons;
}

}  // namespace nemrak::infer
