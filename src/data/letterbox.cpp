#include "nemrak/data/letterbox.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/numeric.hpp"

namespace nemrak::data {

std::pair<cv::Mat, Meta> letterbox(const cv::Mat& img, int size, int pad_value) {
  if (img.dims > 2) throw ValueError("letterbox expects an (H, W, C) image");
  NEMRAK_CHECK(size > 0, ValueError, "letterbox size must be positive, got {}", size);
  const int h = img.rows;
  const int w = img.cols;
  if (h == 0 || w == 0) throw ZeroDivisionError("division by zero");

  // r is computed once from the original size and reused for every point;
  // it is never recomputed from the rounded canvas sides.
  const double r = std::min(static_cast<double>(size) / h, static_cast<double>(size) / w);
  const int new_w = utils::round_to_int(w * r);
  const int new_h = utils::round_to_int(h * r);
  const int pad_x = (size - new_w) / 2;  // both differences are >= 0: floor
  const int pad_y = (size - new_h) / 2;

  cv::Mat canvas(size, size, img.type());
  canvas.reshape(1).setTo(pad_value);  // every channel, whatever the count
  cv::Mat placed = canvas(cv::Rect(pad_x, pad_y, new_w, new_h));
  if (new_w == w && new_h == h) {
    img.copyTo(placed);
  } else {
    // The ROI already has the target size and type, so resize writes into it.
    cv::resize(img, placed, cv::Size(new_w, new_h), 0.0, 0.0, cv::INTER_LINEAR);
  }
  return {std::move(canvas), Meta{w, h, r, pad_x, pad_y, ""}};
}

}  // namespace nemrak::data
