#pragma once
// Letterboxing onto a square canvas, and the Meta record that maps points
// between original-image and canvas pixels: canvas = original * r + pad.
#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "nemrak/data/types.hpp"

namespace nemrak::data {

// The letterbox mapping of one image. Readable by name and, through the tuple
// protocol (get<I>, structured bindings), by position in this field order.
struct Meta {
  int orig_w = 0;
  int orig_h = 0;
  double r = 1.0;  // original -> letterboxed scale
  int pad_x = 0;   // columns left of the placed image
  int pad_y = 0;   // rows above the placed image
  std::string image_id;

  bool operator==(const Meta&) const = default;
};

template <std::size_t I>
auto get(const Meta& m) {
  static_assert(I < 6, "Meta has six fields");
  if constexpr (I == 0)
    return m.orig_w;
  else if constexpr (I == 1)
    return m.orig_h;
  else if constexpr (I == 2)
    return m.r;
  else if constexpr (I == 3)
    return m.pad_x;
  else if constexpr (I == 4)
    return m.pad_y;
  else
    return m.image_id;
}

// Fits `img` (H, W, C of any depth) onto a new size x size canvas filled with
// `pad_value`, scaled by r = min(size / H, size / W). ZeroDivisionError for an
// image without pixels; a side that rounds to 0 pixels fails in cv::resize.
std::pair<cv::Mat, Meta> letterbox(const cv::Mat& img, int size = 640, int pad_value = 114);

// Original -> letterboxed: x * r + pad_x, y * r + pad_y in float32 (r rounded
// to float32 first); further columns (a keypoint's v) are copied.
template <std::size_t N>
std::array<float, N> apply_meta_points(const std::array<float, N>& pt, const Meta& meta) {
  static_assert(N >= 2, "points need x and y");
  const float r = static_cast<float>(meta.r);
  std::array<float, N> out = pt;
  out[0] = pt[0] * r + static_cast<float>(meta.pad_x);
  out[1] = pt[1] * r + static_cast<float>(meta.pad_y);
  return out;
}

// Letterboxed -> original: (x - pad_x) / r, (y - pad_y) / r in float32.
template <std::size_t N>
std::array<float, N> invert_meta_points(const std::array<float, N>& pt, const Meta& meta) {
  static_assert(N >= 2, "points need x and y");
  const float r = static_cast<float>(meta.r);
  std::array<float, N> out = pt;
  out[0] = (pt[0] - static_cast<float>(meta.pad_x)) / r;
  out[1] = (pt[1] - static_cast<float>(meta.pad_y)) / r;
  return out;
}

template <std::size_t N>
std::vector<std::array<float, N>> apply_meta_points(const std::vector<std::array<float, N>>& pts,
                                                    const Meta& meta) {
  std::vector<std::array<float, N>> out;
  out.reserve(pts.size());
  for (const auto& p : pts) out.push_back(apply_meta_points(p, meta));
  return out;
}

template <std::size_t N>
std::vector<std::array<float, N>> invert_meta_points(const std::vector<std::array<float, N>>& pts,
                                                     const Meta& meta) {
  std::vector<std::array<float, N>> out;
  out.reserve(pts.size());
  for (const auto& p : pts) out.push_back(invert_meta_points(p, meta));
  return out;
}

}  // namespace nemrak::data

template <>
struct std::tuple_size<nemrak::data::Meta> : std::integral_constant<std::size_t, 6> {};

template <std::size_t I>
struct std::tuple_element<I, nemrak::data::Meta> {
  using type = decltype(nemrak::data::get<I>(std::declval<const nemrak::data::Meta&>()));
};
