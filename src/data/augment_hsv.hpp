#pragma once
// The HSV jitter in one 8-bit pass: RGB -> HSV -> per-channel table -> RGB,
// bit-identical to OpenCV's cvtColor(COLOR_RGB2HSV), LUT and
// cvtColor(COLOR_HSV2RGB) in this process. Private to augment; tests call it.
#include <opencv2/core.hpp>

namespace nemrak::data::detail {

// Whether the fused pass can run here: it models OpenCV's AVX2 colour code,
// so it needs AVX2 and FMA, and OpenCV must be using its AVX2 code too.
bool hsv_fused_supported();
// Whether it is supported and reproduces this process's OpenCV, as checked
// once on a small image: hsv_jitter uses it then.
bool hsv_fused_available();

// `rgb` and `hsv` are 8-bit three-channel images, `lut` the (1, 256) CV_8UC3
// table of hsv_lut (hues below 180); `dst` is (re)allocated as OpenCV's
// outputs are, and must not share pixels with the input. Each needs
// hsv_fused_supported().
// The whole chain: cvtColor(RGB2HSV), LUT, cvtColor(HSV2RGB).
void hsv_fused(const cv::Mat& rgb, const cv::Mat& lut, cv::Mat& dst);
// Its first half: LUT(cvtColor(rgb, RGB2HSV), lut).
void hsv_fused_forward(const cv::Mat& rgb, const cv::Mat& lut, cv::Mat& dst);
// Its second half: cvtColor(hsv, HSV2RGB), for hues below 180.
void hsv_fused_backward(const cv::Mat& hsv, cv::Mat& dst);

}  // namespace nemrak::data::detail
