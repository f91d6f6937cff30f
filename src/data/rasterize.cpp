#include "nemrak/data/rasterize.hpp"

#include "rasterize_detail.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/numeric.hpp"

namespace nemrak::data {

namespace {

float segment_length(const Point& a, const Point& b) {
  // float32 throughout, as a float32 vector norm: squares, their sum, the root.
  const float dx = b[0] - a[0];
  const float dy = b[1] - a[1];
  return std::sqrt(dx * dx + dy * dy);
}

float arc_length(const Points& piece) {
  float total = 0.0f;
  for (std::size_t k = 1; k < piece.size(); ++k) total += segment_length(piece[k - 1], piece[k]);
  return total;
}

// Pieces join when the new start point lies within 1e-5 + 1e-5 * |a| of the
// piece's end in both coordinates (float32, as an elementwise allclose).
bool joins(const Point& last, const Point& a) {
  for (int c = 0; c < 2; ++c) {
    const bool close =
        std::fabs(last[c] - a[c]) <= 1e-5f + 1e-5f * std::fabs(a[c]) && std::isfinite(a[c]);
    if (!close && last[c] != a[c]) return false;
  }
  return true;
}

Point lerp(const Point& p, const Point& q, float t) {
  return {p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])};
}

}  // namespace

cv::Mat rasterize_polygon(const Rings& rings, int out_size, double stride) {
  cv::Mat mask = cv::Mat::zeros(out_size, out_size, CV_8UC1);
  const float s = static_cast<float>(stride);
  std::vector<std::vector<cv::Point>> contours;
  for (const Points& ring : rings) {
    if (ring.size() < 3) continue;
    std::vector<cv::Point>& contour = contours.emplace_back();
    contour.reserve(ring.size());
    for (const Point& pt : ring) {
      contour.emplace_back(utils::round_to_int(pt[0] / s), utils::round_to_int(pt[1] / s));
    }
  }
  // One call for all rings: the even-odd rule over every edge is the contract.
  if (!contours.empty()) cv::fillPoly(mask, contours, cv::Scalar(1));
  return mask;
}

Points resample_polyline(const Points& pts, int n) {
  const std::size_t m = pts.size();
  if (m == 0) return {};
  NEMRAK_CHECK(n >= 0, ValueError, "Number of samples, {}, must be non-negative.", n);
  if (m == 1) return Points(static_cast<std::size_t>(n), pts[0]);

  // Running sum in float32, then read as doubles.
  std::vector<double> cum(m, 0.0);
  float run = 0.0f;
  for (std::size_t k = 1; k < m; ++k) {
    run += segment_length(pts[k - 1], pts[k]);
    cum[k] = run;
  }
  const double total = cum[m - 1];
  if (total <= detail::EPS) return Points(static_cast<std::size_t>(n), pts[0]);
  if (n == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");

  Points out(static_cast<std::size_t>(n));
  const double step = n > 1 ? total / (n - 1) : 0.0;
  std::size_t j = 0;
  for (int k = 0; k < n; ++k) {
    const double s = k == n - 1 && n > 1 ? total : k * step;
    // j: the last knot with cum[j] <= s; targets rise, so the walk only advances.
    while (j + 1 < m && cum[j + 1] <= s) ++j;
    Point& o = out[static_cast<std::size_t>(k)];
    for (int c = 0; c < 2; ++c) {
      const double cj = pts[j][c];
      if (j == m - 1 || cum[j] == s) {
        o[c] = static_cast<float>(cj);
      } else {
        const double slope = (pts[j + 1][c] - cj) / (cum[j + 1] - cum[j]);
        o[c] = static_cast<float>(slope * (s - cum[j]) + cj);
      }
    }
  }
  out.front() = pts.front();
  out.back() = pts.back();
  return out;
}

namespace detail {

std::optional<std::pair<double, double>> clip_segment(const Point& p, const Point& q, double w,
                                                      double h) {
  double t0 = 0.0;
  double t1 = 1.0;
  const double hi[2] = {w, h};
  for (int axis = 0; axis < 2; ++axis) {
    const double c = p[axis];
    const double dc = static_cast<double>(q[axis]) - c;
    if (std::fabs(dc) < EPS) {
      // Parallel to this axis's borders: inside the band or wholly beyond it.
      if (c < 0.0 || c > hi[axis]) return std::nullopt;
      continue;
    }
    double ta = (0.0 - c) / dc;
    double tb = (hi[axis] - c) / dc;
    if (ta > tb) std::swap(ta, tb);
    if (ta > t0) t0 = ta;
    if (tb < t1) t1 = tb;
    if (t0 > t1) return std::nullopt;
  }
  return std::pair{t0, t1};
}

}  // namespace detail

Points clip_polyline(const Points& pts, double w, double h) {
  Points best;
  float best_len = 0.0f;
  Points current;
  // Closing a piece keeps it only when strictly longer: the earliest wins ties.
  auto close_piece = [&] {
    if (current.empty()) return;
    const float len = arc_length(current);
    if (best.empty() || len > best_len) {
      best = std::move(current);
      best_len = len;
    }
    current.clear();
  };
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    const Point& p = pts[i];
    const Point& q = pts[i + 1];
    const auto range = detail::clip_segment(p, q, w, h);
    if (!range) {
      close_piece();
      continue;
    }
    const Point a = lerp(p, q, static_cast<float>(range->first));
    const Point b = lerp(p, q, static_cast<float>(range->second));
    if (!current.empty() && joins(current.back(), a)) {
      current.push_back(b);
    } else {
      close_piece();
      current = {a, b};
    }
  }
  close_piece();
  return best;
}

Points canonicalize_polyline(Points pts) {
  if (pts.size() <= 1) return pts;
  const Point& first = pts.front();
  const Point& last = pts.back();
  if (last[0] < first[0] || (last[0] == first[0] && last[1] < first[1])) {
    std::reverse(pts.begin(), pts.end());
  }
  return pts;
}

}  // namespace nemrak::data
