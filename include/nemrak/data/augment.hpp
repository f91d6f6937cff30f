#pragma once
// Training-time augmentation of one sample: photometric jitter, horizontal
// flip and random scale-and-translate onto the square canvas. Every random
// draw comes from utils::np_random(), in a fixed order and number per call.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "nemrak/data/taxonomy.hpp"
#include "nemrak/data/types.hpp"

namespace nemrak::data {

// One annotated object in the sample's current image pixels. Operations
// replace whole entries; the values they received are never written.
struct SampleInstance {
  std::int64_t cls = 0;  // category id in the Taxonomy
  bool ignore = false;
  std::optional<Box> box;
  Rings polygon;
  std::optional<Keypoints> keypoints;  // K rows x, y, v in the category's keypoint order
  std::optional<Points> polyline;
};

struct Sample {
  cv::Mat img;  // (H, W, 3) 8-bit RGB
  std::vector<SampleInstance> instances;
  std::vector<float> tags;            // one entry per tag; no augmentation touches it
  std::optional<cv::Matx23f> affine;  // set by scale_translate: the matrix applied
};

// (x, y) -> (M00 x + M01 y + M02, M10 x + M11 y + M12): the 2x2 block taken as
// float32, the products summed in float32, then the translation added in the
// matrix's own precision and the result rounded to float32.
Point apply_affine(const Point& pt, const cv::Matx23f& M);
Point apply_affine(const Point& pt, const cv::Matx23d& M);
Points apply_affine(const Points& pts, const cv::Matx23f& M);
Points apply_affine(const Points& pts, const cv::Matx23d& M);

struct HsvJitterOptions {
  double h = 0.015;  // hue gain in [1 - h, 1 + h]
  double s = 0.7;
  double v = 0.4;
};

// A new RGB image with hue, saturation and value scaled by random gains
// (three uniform draws on [-1, 1), always made). ValueError unless `img` is a
// non-empty 8-bit three-channel image.
cv::Mat hsv_jitter(const cv::Mat& img, const HsvJitterOptions& opt = {});

// Mirrors the sample left to right in place (x -> W - x), permuting keypoint
// rows with taxonomy.flip_index and re-orienting polylines. ValueError
// "instance has {K} keypoints but category {cls} defines {N}" on a mismatch.
Sample& hflip(Sample& sample, const Taxonomy& taxonomy);

struct ScaleTranslateOptions {
  std::pair<double, double> s_range{0.5, 1.5};  // scale relative to the fit scale
  double min_keep_area = 0.2;                   // least visible share of an instance's padded box
  int size = 640;
  int pad_value = 114;
  double native_crop_p = 0.0;                       // probability of a zoomed window
  std::pair<double, double> native_zoom{1.5, 2.5};  // zoom relative to the fit scale, capped at 1
};

// Warps the sample onto a size x size canvas with one random scale-and-shift
// matrix (stored as `affine`), moves all geometry with it, makes keypoints
// leaving the canvas invisible and drops instances mostly off the canvas.
// ZeroDivisionError, with the sample unchanged, for an image without pixels.
Sample& scale_translate(Sample& sample, const ScaleTranslateOptions& opt = {});

namespace detail {
// Tight box over the rings, the polyline and the labelled keypoints, or nullopt
// (also the dataset's reference box of an instance without one).
std::optional<Box> derived_aabb(const SampleInstance& inst);
}  // namespace detail
}  // namespace nemrak::data
