/*
 * Draws detections onto an RGB image and returns a new BGR canvas, from either of two inputs.
 * draw_detection_dicts takes JSON detection maps: it fills every polygon ring on a copy, blends
 * that copy 0.45 over the image, then draws polylines, boxes, labels and keypoints on top.
 * draw_instances takes prediction tensors: it tints masks, then draws boxes with labels, numbered
 * keypoints and polylines with an arrow on the first segment. Both take colours from color_for,
 * keyed by class position when classes are given, and turn coordinates into pixels through pixel,
 * which skips NaN and infinity instead of failing.
 */
#include "nemrak/utils/viz.hpp"

#include "viz_detail.hpp"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <unordered_map>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/pyjson.hpp"
#include "nemrak/utils/tensor_check.hpp"

namespace nemrak::utils {

namespace {

using json = nlohmann::ordered_json;

constexpr int FONT = cv::FONT_HERSHEY_SIMPLEX;
constexpr double LABEL_SCALE = 0.45;
constexpr double KPT_NUMBER_SCALE = 0.35;
// Keypoints in detection maps are drawn only when their confidence is at least this value.
constexpr double DETECTION_KPT_VIS = 0.5;

// The Color channels go to cv::Scalar in stored order and are drawn on a BGR canvas.
cv::Scalar scalar(const Color& c) { return cv::Scalar(c[0], c[1], c[2]); }

// Pixel coordinate: truncation toward zero, saturating; nothing for NaN or infinity.
std::optional<int> px(double v) {
  // NaN and infinite coordinates yield nothing, and callers skip the shape instead of drawing at a
  // clamped position.
  if (!std::isfinite(v)) return std::nullopt;
  return trunc_to_int(v);
}

std::optional<cv::Point> pixel(double x, double y) {
  auto ix = px(x), iy = px(y);
  if (!ix || !iy) return std::nullopt;
  return cv::Point(*ix, *iy);
}

// v + d without overflow at the ends of the int range.
int offset(int v, int d) {
  // Summed in 64 bits, then clamped, so offset(INT_MAX, 4) stays INT_MAX.
  const std::int64_t s = static_cast<std::int64_t>(v) + d;
  return static_cast<int>(std::clamp<std::int64_t>(s, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// Only 3-channel 8-bit images are accepted; the conversion writes a new matrix, so the caller's
// image is never drawn on.
cv::Mat bgr_canvas(const cv::Mat& img_rgb) {
  if (img_rgb.type() != CV_8UC3) throw ValueError("the image must be an H x W x 3 uint8 array");
  cv::Mat canvas;
  cv::cvtColor(img_rgb, canvas, cv::COLOR_RGB2BGR);
  return canvas;
}

// The label stays on the image near the top border.
void draw_label(cv::Mat& canvas, const std::string& text, int x1, int y1, const Color& color) {
  // The text sits 4 pixels above the box top, but never with its baseline above y = 12, so a box
  // touching the top edge still gets a readable label.
  cv::putText(canvas, text, cv::Point(x1, std::max(offset(y1, -4), 12)), FONT, LABEL_SCALE,
              scalar(color), 1, cv::LINE_AA);
}

// ---- Detection maps -------------------------------------------------------

const json* truthy_list(const json& det, const char* key) {
  // A missing key and a falsy value (null, false, 0, an empty list or string) both mean absent and
  // give nullptr; a truthy value that is not a list raises TypeError.
  auto it = det.find(key);
  if (it == det.end() || !py_truthy(*it)) return nullptr;
  NEMRAK_CHECK(it->is_array(), TypeError, "{} must be a list", key);
  return &*it;
}

// The finite points of a list of [x, y, ...] rows.
std::vector<cv::Point> points_of(const json& rows) {
  // Rows with more than two values are fine, and a row with a non-finite coordinate is dropped,
  // not rejected, so the result can be shorter than the input or empty.
  std::vector<cv::Point> pts;
  pts.reserve(rows.size());
  for (const json& row : rows) {
    if (!row.is_array() || row.size() < 2) throw ValueError("a point needs at least two values");
    if (auto p = pixel(py_float(row[0]), py_float(row[1]))) pts.push_back(*p);
  }
  return pts;
}

// Selects the colour index: a string cls found in class_names gives its position, while an unknown
// name or a non-string scalar (number, bool, null) gives 0. A list or dict cls raises TypeError,
// as hashing it would in Python.
std::int64_t class_position(const json& det,
                            const std::unordered_map<std::string, std::int64_t>& name_to_id) {
  if (!det.is_object()) throw TypeError("a detection must be a map");
  auto cls = det.find("cls");
  if (cls == det.end()) throw KeyError("cls");
  if (cls->is_array() || cls->is_object())
    raise<TypeError>("unhashable type: '{}'", cls->is_array() ? "list" : "dict");
  if (!cls->is_string()) return 0;
  auto it = name_to_id.find(cls->get_ref<const std::string&>());
  return it == name_to_id.end() ? 0 : it->second;
}

// Without a score the label reads as 0.00, for example "cat 0.00"; with score 0.873 it is "cat
// 0.87".
std::string detection_label(const json& det) {
  double score = 0.0;
  auto s = det.find("score");
  if (s != det.end()) {
    // format(score, ".2f") fails as Python's does: a text has no 'f' code,
    // other non-numbers accept no format code at all.
    if (s->is_string()) throw ValueError("Unknown format code 'f' for object of type 'str'");
    if (!s->is_number() && !s->is_boolean()) {
      raise<TypeError>("unsupported format string passed to {}.__format__", py_type_name(*s));
    }
    // A boolean score prints as 1.00 or 0.00.
    score = py_float(*s);
  }
  return text_form(det.at("cls")) + " " + py_format(score, ".2f");
}

// A truthy polyline takes precedence: it is drawn with its label at the first point, and the box
// and keypoints are then ignored.
void outline_detection(cv::Mat& canvas, const json& det, const Color& color) {
  const std::string label = detection_label(det);
  if (const json* line = truthy_list(det, "polyline")) {
    const std::vector<cv::Point> pts = points_of(*line);
    // When every polyline point is non-finite, nothing is drawn, not even the label.
    if (pts.empty()) return;
    cv::polylines(canvas, std::vector<std::vector<cv::Point>>{pts}, false, scalar(color), 2);
    cv::putText(canvas, label, pts.front(), FONT, LABEL_SCALE, scalar(color), 1, cv::LINE_AA);
    return;
  }
  auto box = det.find("box");
  if (box == det.end()) throw KeyError("box");
  if (!box->is_array()) throw TypeError("box must be a list of four numbers");
  if (box->size() != 4) throw ValueError("box must hold exactly four values");
  const auto p1 = pixel(py_float((*box)[0]), py_float((*box)[1]));
  const auto p2 = pixel(py_float((*box)[2]), py_float((*box)[3]));
  if (p1 && p2) {
    // A detection with polygons gets no rectangle, since its filled shape already marks it, but
    // still gets its label.
    if (!truthy_list(det, "polygons")) cv::rectangle(canvas, *p1, *p2, scalar(color), 2);
    draw_label(canvas, label, p1->x, p1->y, color);
  }
  if (const json* kpts = truthy_list(det, "keypoints")) {
    for (const json& row : *kpts) {
      if (!row.is_array() || row.size() < 2)
        throw ValueError("a keypoint row needs at least two values");
      // A missing confidence draws the point; a non-number or NaN one does not.
      if (row.size() >= 3 &&
          !((row[2].is_number() || row[2].is_boolean()) && py_float(row[2]) >= DETECTION_KPT_VIS)) {
        // Row kept only when its third value is a number or bool of at least DETECTION_KPT_VIS;
        // NaN fails the comparison and is skipped.
        continue;
      }
      if (auto p = pixel(py_float(row[0]), py_float(row[1])))
        cv::circle(canvas, *p, 3, scalar(color), -1);
    }
  }
}

// ---- Prediction arrays ----------------------------------------------------

// A tensor as contiguous CPU doubles, after checking its rank and last dimension.
// An empty list (no rows, whatever its shape) is a layer of length 0.
at::Tensor host_doubles(const at::Tensor& t, const char* name, std::int64_t dim,
                        std::int64_t last) {
  // A tensor with zero rows becomes a zero-filled tensor of the expected rank, so boxes of shape
  // (0,) become shape (0, 4) and callers loop zero times.
  if (t.dim() >= 1 && t.size(0) == 0) {
    std::vector<std::int64_t> shape(static_cast<std::size_t>(dim), 0);
    if (last > 0) shape.back() = last;
    return at::zeros(shape, at::kDouble);
  }
  if (t.dim() != dim || (last > 0 && t.size(dim - 1) != last)) {
    raise<ValueError>("{} has shape {}, expected {} dimensions{}", name, shape_of(t), dim,
                      last > 0 ? fmt::format(" ending in {}", last) : "");
  }
  // Copied to contiguous CPU doubles so callers can walk it with a raw pointer, 4 values per box
  // row.
  return t.to(at::kCPU, at::kDouble).contiguous();
}

// Tints only the first count masks; each must cover the canvas exactly, rows by columns.
void tint_masks(cv::Mat& canvas, const at::Tensor& masks, std::int64_t count,
                const std::function<const Color&(std::int64_t)>& color_of) {
  if (count == 0) return;
  NEMRAK_CHECK(shape_matches(masks, {-1, canvas.rows, canvas.cols}), ValueError,
               "masks of shape {} do not match the image ({}, {})", shape_of(masks), canvas.rows,
               canvas.cols);
  at::Tensor inside = masks.narrow(0, 0, count).to(at::kCPU);
  // Any nonzero value counts as inside, so float or integer masks become 0/1 bytes laid out plane
  // after plane.
  inside = (inside.scalar_type() == at::kBool ? inside : inside.ne(0)).contiguous();
  const bool* m = inside.data_ptr<bool>();
  const std::size_t plane = static_cast<std::size_t>(canvas.rows) * canvas.cols;
  for (std::int64_t i = 0; i < count; ++i, m += plane) {
    // 0.55 * pixel + 0.45 * colour in doubles, truncated: one table per channel.
    const Color& color = color_of(i);
    // For channel value 200 and colour component 0 the table holds 110, since 200 * 0.55 = 110 and
    // the fraction is truncated.
    std::array<std::array<std::uint8_t, 256>, 3> lut;
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 256; ++v)
        lut[c][v] = static_cast<std::uint8_t>(v * 0.55 + color[c] * 0.45);
    }
    for (int r = 0; r < canvas.rows; ++r) {
      // A bool tensor holds bytes 0 and 1: memchr jumps over the runs outside the mask.
      const auto* row_mask =
          reinterpret_cast<const unsigned char*>(m) + static_cast<std::size_t>(r) * canvas.cols;
      auto* px_row = canvas.ptr<cv::Vec3b>(r);
      for (int c = 0; c < canvas.cols;) {
        // Finds the next masked byte in the rest of the row; the inner loop then tints the whole
        // run and leaves c on the first byte outside it.
        const void* hit = std::memchr(row_mask + c, 1, static_cast<std::size_t>(canvas.cols - c));
        if (hit == nullptr) break;
        for (c = static_cast<int>(static_cast<const unsigned char*>(hit) - row_mask);
             c < canvas.cols && row_mask[c]; ++c) {
          for (int ch = 0; ch < 3; ++ch) px_row[c][ch] = lut[ch][px_row[c][ch]];
        }
      }
    }
  }
}

}  // namespace

// The double modulo keeps negative indices in range: with n colours, idx -1 maps to n - 1 and idx
// n maps to 0.
const Color& color_for(std::int64_t idx) {
  const auto n = static_cast<std::int64_t>(detail::COLORS.size());
  return detail::COLORS[static_cast<std::size_t>(((idx % n) + n) % n)];
}

cv::Mat draw_detection_dicts(const cv::Mat& img_rgb, const std::vector<json>& detections,
                             const std::vector<std::string>& class_names) {
  cv::Mat canvas = bgr_canvas(img_rgb);
  // If a class name repeats, its last position wins.
  std::unordered_map<std::string, std::int64_t> name_to_id;
  for (std::size_t i = 0; i < class_names.size(); ++i)
    name_to_id[class_names[i]] = static_cast<std::int64_t>(i);

  // Polygons are filled on a copy; where none is filled the copy equals the canvas, so the blend
  // leaves those pixels as they were, up to rounding.
  cv::Mat overlay = canvas.clone();
  for (const json& det : detections) {
    const Color& color = color_for(class_position(det, name_to_id));
    const json* rings = truthy_list(det, "polygons");
    for (std::size_t r = 0; rings && r < rings->size(); ++r) {
      // One call per ring: a ring inside another is filled over, not cut out.
      const std::vector<cv::Point> ring = points_of((*rings)[r]);
      if (!ring.empty())
        cv::fillPoly(overlay, std::vector<std::vector<cv::Point>>{ring}, scalar(color));
    }
  }
  // Blended before the outlines are drawn, so boxes and text stay at full strength.
  cv::addWeighted(overlay, 0.45, canvas, 0.55, 0.0, canvas);

  for (const json& det : detections)
    outline_detection(canvas, det, color_for(class_position(det, name_to_id)));
  return canvas;
}

// Without boxes, n is 0 and no boxes, labels or scores are drawn, but masks, keypoints and
// polylines still are.
cv::Mat draw_instances(const cv::Mat& img_rgb, const infer::ImagePredictions& a,
                       const std::optional<std::vector<std::string>>& class_names,
                       double kpt_conf) {
  cv::Mat canvas = bgr_canvas(img_rgb);
  const at::Tensor boxes = a.boxes.defined() ? host_doubles(a.boxes, "boxes", 2, 4) : at::Tensor();
  const std::int64_t n = boxes.defined() ? boxes.size(0) : 0;

  std::vector<std::int64_t> cls;
  if (a.cls.defined()) {
    const at::Tensor t = host_doubles(a.cls, "cls", 1, 0);
    const double* p = t.data_ptr<double>();
    // Class values are truncated toward zero, so 2.7 becomes class 2.
    for (std::int64_t i = 0; i < t.numel(); ++i) cls.push_back(trunc_to_int64(p[i]));
  }
  // A cls tensor shorter than the instance being coloured or labelled raises IndexError.
  auto class_of = [&](std::int64_t i) {
    if (i >= static_cast<std::int64_t>(cls.size()))
      raise<IndexError>("cls index {} out of range", i);
    return cls[static_cast<std::size_t>(i)];
  };
  // Without cls, each instance is coloured by its own index, so neighbours differ.
  const std::function<const Color&(std::int64_t)> color_of = [&](std::int64_t i) -> const Color& {
    return color_for(a.cls.defined() ? class_of(i) : i);
  };

  if (a.masks.defined()) {
    const std::int64_t m = a.masks.dim() > 0 ? a.masks.size(0) : 0;
    // With boxes, only as many masks as there are boxes are tinted, for example 5 of 8; without
    // boxes every mask is tinted.
    tint_masks(canvas, a.masks, n > 0 ? std::min(n, m) : m, color_of);
  }

  const at::Tensor scores =
      a.scores.defined() ? host_doubles(a.scores, "scores", 1, 0) : at::Tensor();
  if (scores.defined() && scores.size(0) < n) throw IndexError("scores are shorter than boxes");
  for (std::int64_t i = 0; i < n; ++i) {
    const double* b = boxes.data_ptr<double>() + 4 * i;
    const Color& color = color_of(i);
    const auto p1 = pixel(b[0], b[1]), p2 = pixel(b[2], b[3]);
    // A box with any non-finite corner is skipped along with its label.
    if (!p1 || !p2) continue;
    cv::rectangle(canvas, *p1, *p2, scalar(color), 2);
    std::string label;
    if (a.cls.defined() && class_names) {
      const std::int64_t c = class_of(i);
      NEMRAK_CHECK(c >= 0 && c < static_cast<std::int64_t>(class_names->size()), IndexError,
                   "class index {} outside class_names", c);
      label = (*class_names)[static_cast<std::size_t>(c)];
    }
    // Without class names the label starts with the space, for example " 0.87".
    if (scores.defined()) label += " " + py_format(scores.data_ptr<double>()[i], ".2f");
    if (!label.empty()) draw_label(canvas, label, p1->x, p1->y, color);
  }

  if (a.kpts.defined()) {
    // Keypoints must have shape (N, K, 3): x, y, confidence.
    const at::Tensor k = host_doubles(a.kpts, "kpts", 3, 3);
    const double* p = k.data_ptr<double>();
    for (std::int64_t i = 0; i < k.size(0); ++i) {
      const Color& color = color_of(i);
      for (std::int64_t j = 0; j < k.size(1); ++j, p += 3) {
        if (p[2] < kpt_conf) continue;  // NaN compares false and is drawn
        const auto pt = pixel(p[0], p[1]);
        if (!pt) continue;
        cv::circle(canvas, *pt, 3, scalar(color), -1);
        // The keypoint's index is written just right of and above the dot, with offset keeping it
        // from overflowing.
        cv::putText(canvas, std::to_string(j), cv::Point(offset(pt->x, 4), offset(pt->y, -2)), FONT,
                    KPT_NUMBER_SCALE, scalar(color), 1, cv::LINE_AA);
      }
    }
  }

  if (a.plines.defined()) {
    // Polylines must have shape (N, P, 2); non-finite points are dropped and a line left with no
    // points is skipped.
    const at::Tensor pl = host_doubles(a.plines, "plines", 3, 2);
    const double* p = pl.data_ptr<double>();
    for (std::int64_t i = 0; i < pl.size(0); ++i) {
      const Color& color = color_of(i);
      std::vector<cv::Point> pts;
      for (std::int64_t j = 0; j < pl.size(1); ++j, p += 2) {
        if (auto pt = pixel(p[0], p[1])) pts.push_back(*pt);
      }
      if (pts.empty()) continue;
      cv::polylines(canvas, std::vector<std::vector<cv::Point>>{pts}, false, scalar(color), 2);
      // The arrow on the first segment shows where the curve starts and which way it runs.
      if (pts.size() >= 2)
        cv::arrowedLine(canvas, pts[0], pts[1], scalar(color), 2, cv::LINE_8, 0, 0.5);
    }
  }
  return canvas;
}

}  // namespace nemrak::utils
