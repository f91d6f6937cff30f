#include "nemrak/data/augment.hpp"

#include "augment_detail.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "augment_hsv.hpp"
#include "nemrak/data/rasterize.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/random.hpp"

namespace nemrak::data {

namespace {

template <class T>
Point affine_point(const Point& p, const cv::Matx<T, 2, 3>& M) {
  // The 2x2 block works in float32; the translation keeps the matrix's type.
  const float x = p[0] * static_cast<float>(M(0, 0)) + p[1] * static_cast<float>(M(0, 1));
  const float y = p[0] * static_cast<float>(M(1, 0)) + p[1] * static_cast<float>(M(1, 1));
  return {static_cast<float>(x + M(0, 2)), static_cast<float>(y + M(1, 2))};
}

template <class T>
Points affine_points(const Points& pts, const cv::Matx<T, 2, 3>& M) {
  Points out;
  out.reserve(pts.size());
  for (const Point& p : pts) out.push_back(affine_point(p, M));
  return out;
}

bool off_canvas(const Point& p, float side) {
  return p[0] < 0.0f || p[0] > side || p[1] < 0.0f || p[1] > side;
}

// Moves the rings, keypoints and polyline of `inst` through M in place and
// returns the moved box, still unclipped (nullopt for a null box). Only
// labelled keypoints move; one leaving the canvas becomes unlabelled, and
// every unlabelled row is zeroed.
std::optional<Box> move_geometry(SampleInstance& inst, const cv::Matx23f& M, float side) {
  for (Points& ring : inst.polygon) {
    for (Point& p : ring) p = affine_point(p, M);
  }
  if (inst.keypoints) {
    for (Keypoint& k : *inst.keypoints) {
      if (k[2] >= 1.0f) {
        const Point p = affine_point(Point{k[0], k[1]}, M);
        k = {p[0], p[1], off_canvas(p, side) ? 0.0f : k[2]};
      }
      if (k[2] < 1.0f) k = {0.0f, 0.0f, 0.0f};
    }
  }
  if (inst.polyline) {
    for (Point& p : *inst.polyline) p = affine_point(p, M);
  }
  if (!inst.box) return std::nullopt;
  const Box& b = *inst.box;
  const Point p1 = affine_point(Point{b[0], b[1]}, M);
  const Point p2 = affine_point(Point{b[2], b[3]}, M);
  return Box{p1[0], p1[1], p2[0], p2[1]};
}

// Whether at least `min_keep_area` of the reference box, thin sides padded to
// one pixel, lies on the canvas. The visible area is a float32 product, the
// threshold a double one, as the float32 boxes give them.
bool visible_enough(const Box& ref, float side, double min_keep_area) {
  const Box padded = detail::pad_min_side(ref);
  const float w = std::max(std::min(padded[2], side) - std::max(padded[0], 0.0f), 0.0f);
  const float h = std::max(std::min(padded[3], side) - std::max(padded[1], 0.0f), 0.0f);
  return !(w * h < min_keep_area * detail::padded_area(padded));
}

}  // namespace

Point apply_affine(const Point& pt, const cv::Matx23f& M) { return affine_point(pt, M); }
Point apply_affine(const Point& pt, const cv::Matx23d& M) { return affine_point(pt, M); }
Points apply_affine(const Points& pts, const cv::Matx23f& M) { return affine_points(pts, M); }
Points apply_affine(const Points& pts, const cv::Matx23d& M) { return affine_points(pts, M); }

cv::Mat hsv_jitter(const cv::Mat& img, const HsvJitterOptions& opt) {
  if (img.empty() || img.type() != CV_8UC3) {
    throw ValueError("hsv_jitter expects a non-empty 8-bit three-channel image");
  }
  const std::vector<double> u = utils::np_random().uniform(-1.0, 1.0, 3);
  const cv::Mat lut = detail::hsv_lut(u[0] * opt.h + 1.0, u[1] * opt.s + 1.0, u[2] * opt.v + 1.0);
  // One pass over the pixels where it reproduces OpenCV here, else OpenCV's
  // three calls.
  if (detail::hsv_fused_available()) {
    cv::Mat out;
    detail::hsv_fused(img, lut, out);
    return out;
  }
  cv::Mat hsv;
  cv::cvtColor(img, hsv, cv::COLOR_RGB2HSV);
  // A three-channel table maps each channel through its own entries: the same
  // pixels as splitting, looking up and merging, without the copies.
  cv::LUT(hsv, lut, hsv);
  cv::Mat out;
  cv::cvtColor(hsv, out, cv::COLOR_HSV2RGB);
  return out;
}

Sample& hflip(Sample& sample, const Taxonomy& taxonomy) {
  const float W = static_cast<float>(sample.img.cols);
  cv::Mat mirrored;
  cv::flip(sample.img, mirrored, 1);
  sample.img = mirrored;

  for (SampleInstance& inst : sample.instances) {
    if (inst.box) {
      const Box& b = *inst.box;
      inst.box = Box{W - b[2], b[1], W - b[0], b[3]};
    }
    // Vertex order is kept, so each ring's winding reverses.
    for (Points& ring : inst.polygon) {
      for (Point& p : ring) p[0] = W - p[0];
    }
    if (inst.keypoints && !inst.keypoints->empty()) {
      const std::vector<std::int64_t>& perm = taxonomy.flip_index(inst.cls);
      const Keypoints& kp = *inst.keypoints;
      NEMRAK_CHECK(kp.size() == perm.size(), ValueError,
                   "instance has {} keypoints but category {} defines {}", kp.size(), inst.cls,
                   perm.size());
      Keypoints out(kp.size());
      for (std::size_t i = 0; i < out.size(); ++i) {
        const Keypoint& src = kp[static_cast<std::size_t>(perm[i])];
        out[i] = src[2] < 1.0f ? Keypoint{0.0f, 0.0f, 0.0f} : Keypoint{W - src[0], src[1], src[2]};
      }
      inst.keypoints = std::move(out);
    }
    if (inst.polyline && !inst.polyline->empty()) {
      for (Point& p : *inst.polyline) p[0] = W - p[0];
      // Mirroring swaps which end is leftmost; the orientation rule settles it.
      inst.polyline = canonicalize_polyline(std::move(*inst.polyline));
    }
  }
  return sample;
}

namespace detail {

// 256-entry tables for the H, S and V channels. Hue wraps modulo OpenCV's 180;
// the values are truncated, never rounded.
cv::Mat hsv_lut(double gh, double gs, double gv) {
  cv::Mat lut(1, 256, CV_8UC3);
  auto* row = lut.ptr<cv::Vec3b>();
  for (int x = 0; x < 256; ++x) {
    double hue = std::fmod(x * gh, 180.0);
    if (hue < 0.0) hue += 180.0;
    // A tiny negative remainder plus 180 can round up to 180 itself.
    if (hue >= 180.0) hue = std::nextafter(180.0, 0.0);
    const double sat = std::clamp(x * gs, 0.0, 255.0);
    const double val = std::clamp(x * gv, 0.0, 255.0);
    row[x] = cv::Vec3b(static_cast<uchar>(utils::trunc_to_int_or(hue, 0)),
                       static_cast<uchar>(utils::trunc_to_int_or(sat, 0)),
                       static_cast<uchar>(utils::trunc_to_int_or(val, 0)));
  }
  return lut;
}

double sample_offset(double extent, int size, double cov) {
  const double want = cov * extent;
  // When the canvas cannot show `cov` of the image, every offset in range
  // keeps the canvas fully covered along this axis instead.
  const double lo = want >= size ? size - extent : want - extent;
  const double hi = want >= size ? 0.0 : size - want;
  return utils::np_random().uniform(lo, hi);
}

Box pad_min_side(const Box& box, double min_side) {
  const float cx = (box[0] + box[2]) / 2.0f;
  const float cy = (box[1] + box[3]) / 2.0f;
  const double w = std::max(static_cast<double>(box[2] - box[0]), min_side);
  const double h = std::max(static_cast<double>(box[3] - box[1]), min_side);
  return {static_cast<float>(cx - w / 2), static_cast<float>(cy - h / 2),
          static_cast<float>(cx + w / 2), static_cast<float>(cy + h / 2)};
}

double padded_area(const Box& box, double min_side) {
  return std::max(static_cast<double>(box[2] - box[0]), min_side) *
         std::max(static_cast<double>(box[3] - box[1]), min_side);
}

std::optional<Box> derived_aabb(const SampleInstance& inst) {
  std::optional<Box> out;
  auto add = [&out](float x, float y) {
    if (!out) {
      out = Box{x, y, x, y};
      return;
    }
    Box& b = *out;
    b = {std::min(b[0], x), std::min(b[1], y), std::max(b[2], x), std::max(b[3], y)};
  };
  for (const Points& ring : inst.polygon) {
    for (const Point& p : ring) add(p[0], p[1]);
  }
  if (inst.polyline) {
    for (const Point& p : *inst.polyline) add(p[0], p[1]);
  }
  if (inst.keypoints) {
    for (const Keypoint& k : *inst.keypoints) {
      if (k[2] >= 1.0f) add(k[0], k[1]);
    }
  }
  return out;
}

}  // namespace detail

Sample& scale_translate(Sample& sample, const ScaleTranslateOptions& opt) {
  const int ih = sample.img.rows;
  const int iw = sample.img.cols;
  if (ih == 0 || iw == 0) throw ZeroDivisionError("division by zero");
  // An empty canvas has nowhere to put the image: refused, as letterbox refuses it.
  NEMRAK_CHECK(opt.size > 0, ValueError, "scale_translate size must be positive, got {}", opt.size);
  const double size = opt.size;
  const double r = std::min(size / ih, size / iw);

  utils::RandomState& rng = utils::np_random();
  const bool zoomed = opt.native_crop_p > 0.0 && rng.random() < opt.native_crop_p;
  // A zoomed window never magnifies past native resolution.
  const double sr =
      zoomed ? std::min(r * rng.uniform(opt.native_zoom.first, opt.native_zoom.second), 1.0)
             : rng.uniform(opt.s_range.first, opt.s_range.second) * r;
  const double cov = std::pow(detail::MIN_CANVAS_COVER, 0.5);
  const double tx = detail::sample_offset(iw * sr, opt.size, cov);
  const double ty = detail::sample_offset(ih * sr, opt.size, cov);
  const cv::Matx23f M(static_cast<float>(sr), 0.0f, static_cast<float>(tx), 0.0f,
                      static_cast<float>(sr), static_cast<float>(ty));

  // The same matrix moves the pixels and every point set, keeping them in register.
  cv::Mat warped;
  cv::warpAffine(sample.img, warped, M, cv::Size(opt.size, opt.size), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar::all(opt.pad_value));
  sample.img = warped;
  sample.affine = M;

  const float side = static_cast<float>(opt.size);
  std::vector<SampleInstance> kept;
  kept.reserve(sample.instances.size());
  for (SampleInstance& inst : sample.instances) {
    const std::optional<Box> moved_box = move_geometry(inst, M, side);
    const std::optional<Box> ref = moved_box ? moved_box : detail::derived_aabb(inst);
    if (!ref || !visible_enough(*ref, side, opt.min_keep_area)) continue;
    if (moved_box) {
      // The keep decision used the unclipped box; the stored one is clipped.
      const Box& b = *moved_box;
      inst.box = Box{std::clamp(b[0], 0.0f, side), std::clamp(b[1], 0.0f, side),
                     std::clamp(b[2], 0.0f, side), std::clamp(b[3], 0.0f, side)};
    }
    kept.push_back(std::move(inst));
  }
  sample.instances = std::move(kept);
  return sample;
}

}  // namespace nemrak::data
