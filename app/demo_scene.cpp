/*
 * Builds and draws the synthetic street scenes of the demo data. make_scene draws from `rng` in a
 * fixed order: background colour, then tags, then an optional lane, then objects. Objects are
 * placed by rejection against the boxes already taken. The outline helpers give every object its
 * geometry on the quarter-pixel grid, and its box is the tight bounds of that quantized geometry.
 * render_scene then paints the background with pixel noise, the tunnel band, each object with its
 * class details, and finally the rain, fog and night effects in that order. Because both functions
 * consume the same generator, changing any draw or its order changes every later scene and image.
 */
#include "demo_scene.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <optional>

namespace nemrak::app {

namespace {

using data::Box;
using data::Point;
using data::Points;

// Class colours (BGR), far apart in hue so that colour alone separates them.
constexpr std::array<std::array<int, 3>, 7> COLOURS = {{{200, 60, 190},
                                                        {40, 40, 215},
                                                        {205, 110, 30},
                                                        {25, 200, 235},
                                                        {60, 185, 60},
                                                        {0, 135, 255},
                                                        {245, 245, 245}}};

// Quarter-pixel grid: exact in binary and short in text.
float q(double v) { return static_cast<float>(std::nearbyint(v * 4.0) / 4.0); }

double uniform(utils::RandomState& rng, double lo, double hi) { return rng.uniform(lo, hi); }
// For random() values in [0, 1), the span hi - lo + 1 is cut into equal steps: randint(rng, 1, 5)
// turns r * 5 into 0..4 and returns 1..5.
int randint(utils::RandomState& rng, int lo, int hi) {  // inclusive
  return lo + static_cast<int>(rng.random() * (hi - lo + 1));
}
bool chance(utils::RandomState& rng, double p) { return rng.random() < p; }

// Needs at least one point, since pts[0] seeds the box; returns {min x, min y, max x, max y}.
Box bounds(const Points& pts) {
  Box b{pts[0][0], pts[0][1], pts[0][0], pts[0][1]};
  for (const Point& p : pts) {
    b = {std::min(b[0], p[0]), std::min(b[1], p[1]), std::max(b[2], p[0]), std::max(b[3], p[1])};
  }
  return b;
}

// True when the boxes come closer than `gap` on both axes; the comparisons are strict. With a =
// {0,0,10,10}, b = {14,0,20,10} and gap 4, the test 14 < 10 + 4 fails, so they do not overlap.
bool overlaps(const Box& a, const Box& b, float gap) {
  return a[0] < b[2] + gap && b[0] < a[2] + gap && a[1] < b[3] + gap && b[1] < a[3] + gap;
}

Points quantized(const std::vector<cv::Point2d>& pts) {
  Points out;
  out.reserve(pts.size());
  for (const auto& p : pts) out.push_back({q(p.x), q(p.y)});
  return out;
}

// Points of a circle, counter-clockwise from angle 0.
void add_circle(std::vector<cv::Point2d>& out, double cx, double cy, double r, int n) {
  // n points evenly spaced in angle, so a circle of n = 12 has a point every 30 degrees.
  for (int i = 0; i < n; ++i) {
    const double a = 2.0 * std::numbers::pi * i / n;
    out.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
  }
}

// Converts to float points for cv::convexHull and converts the hull back to doubles; only the
// points on the hull remain.
std::vector<cv::Point2d> hull(const std::vector<cv::Point2d>& pts) {
  std::vector<cv::Point2f> in(pts.begin(), pts.end()), out;
  cv::convexHull(in, out, /*clockwise=*/false);
  return {out.begin(), out.end()};
}

// Object outlines with the top-left corner at (x, y) and width w.
DemoObject car(double x, double y, double w) {
  // Height is half the width, matching the 0.5 aspect that random_object reserves for class 1. The
  // roof runs between 0.32w and 0.72w and rises from 0.4h to the top.
  const double h = 0.5 * w;
  DemoObject o{1,
               {},
               quantized({{x, y + h},
                          {x, y + 0.4 * h},
                          {x + 0.2 * w, y + 0.4 * h},
                          {x + 0.32 * w, y},
                          {x + 0.72 * w, y},
                          {x + 0.85 * w, y + 0.4 * h},
                          {x + w, y + 0.4 * h},
                          {x + w, y + h}}),
               {},
               {}};
  return o;
}

// The tall cargo part covers the left 0.7w at full height; the cab on the right starts at 0.35h.
DemoObject truck(double x, double y, double w) {
  const double h = 0.55 * w;
  return {2,
          {},
          quantized({{x, y},
                     {x + 0.7 * w, y},
                     {x + 0.7 * w, y + 0.35 * h},
                     {x + w, y + 0.35 * h},
                     {x + w, y + h},
                     {x, y + h}}),
          {},
          {}};
}

DemoObject bus(double x, double y, double w) {
  const double h = 0.34 * w;
  return {3, {}, quantized({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}), {}, {}};
}

// Two wheels of radius w/4, centred at y + r, so the hull is 2r = 0.5w tall and exactly w wide.
DemoObject bicycle(double x, double y, double w) {
  const double r = 0.25 * w;
  std::vector<cv::Point2d> pts;
  add_circle(pts, x + r, y + r, r, 12);
  add_circle(pts, x + w - r, y + r, r, 12);
  return {4, {}, quantized(hull(pts)), {}, {}};
}

// Triangle with its apex at the top centre, on an s by s square.
DemoObject sign(double x, double y, double s) {
  return {5, {}, quantized({{x + s / 2, y}, {x + s, y + s}, {x, y + s}}), {}, {}};
}

// A standing figure of height h; the outline wraps its joints.
DemoObject person(utils::RandomState& rng, double x, double y, double h) {
  // Centring the figure at x + 0.25h matches the 0.5h width reserved for it; `arm` and `leg`
  // randomly raise or lower the arms and spread the legs.
  const double cx = x + 0.25 * h;
  const double arm = uniform(rng, -0.08, 0.08), leg = uniform(rng, 0.0, 0.06);
  // (x offset, y) in units of h; entries in PERSON_KEYPOINTS order.
  const std::array<std::array<double, 2>, 17> rel = {{{0.0, 0.08},
                                                      {0.035, 0.06},
                                                      {-0.035, 0.06},
                                                      {0.07, 0.08},
                                                      {-0.07, 0.08},
                                                      {0.12, 0.2},
                                                      {-0.12, 0.2},
                                                      {0.17, 0.35 + arm},
                                                      {-0.17, 0.35 - arm},
                                                      {0.2, 0.5 + 1.5 * arm},
                                                      {-0.2, 0.5 - 1.5 * arm},
                                                      {0.08, 0.55},
                                                      {-0.08, 0.55},
                                                      {0.09 + leg, 0.75},
                                                      {-0.09 - leg, 0.75},
                                                      {0.1 + 1.5 * leg, 0.94},
                                                      {-0.1 - 1.5 * leg, 0.94}}};
  DemoObject o;
  o.cls = PERSON;
  std::vector<cv::Point2d> ring;
  // Each keypoint is marked visible (2) and ringed by an 8-point circle of radius 0.06h. The
  // outline therefore reaches from the eyes at 0.06h up to y, and from the ankles at 0.94h down to
  // y + h.
  for (const auto& [dx, dy] : rel) {
    const double px = cx + dx * h, py = y + dy * h;
    o.keypoints.push_back({q(px), q(py), 2.0f});
    add_circle(ring, px, py, 0.06 * h, 8);
  }
  o.polygon = quantized(hull(ring));
  return o;
}

// A gently curved lane line across the lower part of the image, left end first.
DemoObject lane(utils::RandomState& rng, int w, int h) {
  // The ends keep at least 4 pixels from the sides and sit in the band between 0.74h and 0.9h.
  const double x0 = uniform(rng, 4, 0.25 * w), x1 = uniform(rng, 0.75 * w, w - 4.0);
  const double y0 = uniform(rng, 0.74 * h, 0.9 * h), y1 = uniform(rng, 0.74 * h, 0.9 * h);
  const double bend = uniform(rng, -0.06, 0.06) * h;
  std::vector<cv::Point2d> pts;
  // The term 4 * bend * t * (1 - t) is zero at both ends and equals `bend` at t = 0.5. With h =
  // 160 the middle moves by up to 9.6 pixels.
  for (int i = 0; i < 8; ++i) {
    const double t = i / 7.0;
    pts.emplace_back(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t + 4.0 * bend * t * (1.0 - t));
  }
  DemoObject o;
  o.cls = LANE;
  o.polyline = quantized(pts);
  return o;
}

// Returns nullopt when the object plus a 4-pixel margin does not fit the image. Class 0 (person)
// is drawn only when `persons` is set.
std::optional<DemoObject> random_object(utils::RandomState& rng, int w, int h, bool persons) {
  // Sizes relative to the 160-pixel demo images; larger images get more room, not larger objects.
  const int cls = persons ? randint(rng, 0, 5) : randint(rng, 1, 5);
  double ow = 0, oh = 0;
  switch (cls) {
    case 0:
      oh = uniform(rng, 42, 60), ow = 0.5 * oh;
      break;
    case 1:
      ow = uniform(rng, 34, 54), oh = 0.5 * ow;
      break;
    case 2:
      ow = uniform(rng, 44, 64), oh = 0.55 * ow;
      break;
    case 3:
      ow = uniform(rng, 56, 84), oh = 0.34 * ow;
      break;
    case 4:
      ow = uniform(rng, 28, 40), oh = 0.5 * ow;
      break;
    default:
      ow = uniform(rng, 16, 26), oh = ow;
      break;
  }
  // At 160 pixels every class fits (the widest bus needs 88), so this case only arises for smaller
  // images.
  if (ow + 4 > w || oh + 4 > h) return std::nullopt;
  // Keeps a 2-pixel margin on every side of the reserved rectangle.
  const double x = uniform(rng, 2, w - ow - 2), y = uniform(rng, 2, h - oh - 2);
  switch (cls) {
    case 0:
      return person(rng, x, y, oh);
    case 1:
      return car(x, y, ow);
    case 2:
      return truck(x, y, ow);
    case 3:
      return bus(x, y, ow);
    case 4:
      return bicycle(x, y, ow);
    default:
      return sign(x, y, ow);
  }
}

cv::Scalar bgr(const std::array<int, 3>& c, double scale = 1.0) {
  return {c[0] * scale, c[1] * scale, c[2] * scale};
}

// Sub-pixel drawing coordinates (4 fractional bits).
constexpr int SHIFT = 4;
// Scales by 16 = 2^SHIFT, so a quarter-pixel coordinate becomes an exact integer: 12.25 gives 196.
cv::Point px(const Point& p) {
  return {static_cast<int>(std::lround(p[0] * 16)), static_cast<int>(std::lround(p[1] * 16))};
}
std::vector<cv::Point> px(const Points& pts) {
  std::vector<cv::Point> out;
  for (const Point& p : pts) out.push_back(px(p));
  return out;
}

// Positions details at fractions of the object's box via `at`. Radii are also given in 1/16 pixel,
// because the shift applies to them too. The person branch indexes keypoints up to 16, so it needs
// all 17 rows.
void draw_details(cv::Mat& img, const DemoObject& o) {
  const Box& b = o.box;
  const double w = b[2] - b[0], h = b[3] - b[1];
  const cv::Scalar dark(30, 30, 30), glass(235, 200, 150);
  auto at = [&](double fx, double fy) {
    return px(Point{b[0] + float(fx * w), b[1] + float(fy * h)});
  };
  switch (o.cls) {
    case PERSON: {
      static constexpr std::array<std::array<int, 2>, 12> LIMBS = {{{5, 6},
                                                                    {5, 7},
                                                                    {7, 9},
                                                                    {6, 8},
                                                                    {8, 10},
                                                                    {5, 11},
                                                                    {6, 12},
                                                                    {11, 12},
                                                                    {11, 13},
                                                                    {13, 15},
                                                                    {12, 14},
                                                                    {14, 16}}};
      // Each pair joins two keypoint indices: the shoulders, both arms, the torso sides and hips,
      // and both legs.
      for (const auto& [i, j] : LIMBS) {
        cv::line(img, px(Point{o.keypoints[i][0], o.keypoints[i][1]}),
                 px(Point{o.keypoints[j][0], o.keypoints[j][1]}), {255, 255, 255}, 1, cv::LINE_AA,
                 SHIFT);
      }
      for (const auto& k : o.keypoints) {
        // A radius of 16 at SHIFT 4 draws a 1-pixel dot.
        cv::circle(img, px(Point{k[0], k[1]}), 16, {255, 255, 255}, cv::FILLED, cv::LINE_AA, SHIFT);
      }
      break;
    }
    case 1:  // wheels and windows
      cv::circle(img, at(0.22, 0.9), int(0.12 * h * 16), dark, cv::FILLED, cv::LINE_AA, SHIFT);
      cv::circle(img, at(0.78, 0.9), int(0.12 * h * 16), dark, cv::FILLED, cv::LINE_AA, SHIFT);
      cv::rectangle(img, at(0.36, 0.1), at(0.68, 0.36), glass, cv::FILLED, cv::LINE_AA, SHIFT);
      break;
    case 2:
      cv::rectangle(img, at(0.78, 0.45), at(0.95, 0.65), glass, cv::FILLED, cv::LINE_AA, SHIFT);
      cv::line(img, at(0.7, 0.05), at(0.7, 0.95), dark, 1, cv::LINE_AA, SHIFT);
      break;
    case 3:
      // Five windows 0.13 wide at a 0.18 pitch; the last spans 0.78 to 0.91 of the width.
      for (int i = 0; i < 5; ++i) {
        const double x0 = 0.06 + 0.18 * i;
        cv::rectangle(img, at(x0, 0.15), at(x0 + 0.13, 0.5), glass, cv::FILLED, cv::LINE_AA, SHIFT);
      }
      break;
    case 4:
      cv::circle(img, at(0.25, 0.5), int(0.35 * h * 16), dark, 2, cv::LINE_AA, SHIFT);
      cv::circle(img, at(0.75, 0.5), int(0.35 * h * 16), dark, 2, cv::LINE_AA, SHIFT);
      break;
    case 5: {
      std::vector<cv::Point> inner = {at(0.5, 0.3), at(0.75, 0.82), at(0.25, 0.82)};
      cv::fillPoly(img, std::vector<std::vector<cv::Point>>{inner}, {255, 255, 255}, cv::LINE_AA,
                   SHIFT);
      break;
    }
    default:
      break;
  }
}

}  // namespace

Scene make_scene(utils::RandomState& rng, int width, int height, const SceneOptions& options) {
  Scene s;
  s.width = width;
  s.height = height;
  // A grey level of 95 to 140, with each channel then moved by up to 12.
  const int grey = randint(rng, 95, 140);
  s.background = {grey + randint(rng, -12, 12), grey + randint(rng, -12, 12),
                  grey + randint(rng, -12, 12)};
  if (options.weather) {
    // Each tag is set independently with probability 0.25, so several tags can combine.
    for (bool& t : s.tags) t = chance(rng, 0.25);
  }
  std::vector<Box> taken;
  // The lane's box goes into `taken` first, so no object is later placed on top of it.
  if (options.lanes && chance(rng, 0.6)) {
    DemoObject l = lane(rng, width, height);
    l.box = bounds(l.polyline);
    taken.push_back(l.box);
    s.objects.push_back(std::move(l));
  }
  // Objects keep a few pixels apart, so that every one of them is clearly visible.
  const int wanted = randint(rng, options.min_objects, options.max_objects);
  // At most 60 attempts, including those where the object did not fit, so a scene can end with
  // fewer objects than `wanted`.
  for (int placed = 0, tries = 0; placed < wanted && tries < 60; ++tries) {
    std::optional<DemoObject> o = random_object(rng, width, height, options.persons);
    if (!o) continue;
    o->box = bounds(o->polygon);
    // Rejected when the new box comes within 4 pixels of any box already taken.
    if (std::any_of(taken.begin(), taken.end(),
                    [&](const Box& b) { return overlaps(b, o->box, 4); }))
      continue;
    taken.push_back(o->box);
    s.objects.push_back(std::move(*o));
    ++placed;
  }
  return s;
}

cv::Mat render_scene(const Scene& scene, utils::RandomState& rng) {
  cv::Mat img(scene.height, scene.width, CV_8UC3, bgr(scene.background));
  // Mild pixel noise: a model must not key on perfectly flat colour.
  for (int y = 0; y < img.rows; ++y) {
    auto* row = img.ptr<std::uint8_t>(y);
    for (int x = 0; x < img.cols * 3; ++x) {
      const int v = row[x] + static_cast<int>(rng.next_u32() % 13) - 6;
      row[x] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
  }
  if (scene.tags[3]) {  // tunnel: a dark ceiling band with a row of lamps
    // Band height is height / 9 but at least 8: 17 pixels for a 160-pixel image. Lamps sit every
    // 24 pixels, starting at x = 10.
    const int band = std::max(8, scene.height / 9);
    cv::rectangle(img, {0, 0}, {scene.width - 1, band}, {45, 45, 50}, cv::FILLED);
    for (int x = 10; x < scene.width; x += 24) {
      cv::circle(img, {x, band / 2}, 2, {80, 200, 255}, cv::FILLED, cv::LINE_AA);
    }
  }
  // Objects are drawn in scene order; a lane is an open polyline 3 pixels thick and has no
  // details.
  for (const DemoObject& o : scene.objects) {
    if (o.cls == LANE) {
      cv::polylines(img, std::vector<std::vector<cv::Point>>{px(o.polyline)}, false,
                    bgr(COLOURS[LANE]), 3, cv::LINE_AA, SHIFT);
      continue;
    }
    cv::fillPoly(img, std::vector<std::vector<cv::Point>>{px(o.polygon)}, bgr(COLOURS[o.cls]),
                 cv::LINE_AA, SHIFT);
    draw_details(img, o);
  }
  if (scene.tags[1]) {  // rain: light diagonal streaks over everything
    // One streak per 600 pixels, so 42 streaks on a 160 by 160 image; they are drawn after the
    // objects and lie over them.
    const int n = scene.width * scene.height / 600;
    for (int i = 0; i < n; ++i) {
      const int x = static_cast<int>(rng.next_u32() % scene.width);
      const int y = static_cast<int>(rng.next_u32() % scene.height);
      cv::line(img, {x, y}, {x + 3, y + 9}, {210, 210, 210}, 1, cv::LINE_AA);
    }
  }
  if (scene.tags[2]) {  // fog: contrast halved towards a pale grey
    // Maps v to 0.55v + 92.25, so 0 becomes 92 and 255 becomes 233.
    img.convertTo(img, CV_8UC3, 0.55, 0.45 * 205);
  }
  if (scene.tags[0]) {  // night: everything darker
    // Applied after fog, so a fogged 233 drops to about 105.
    img.convertTo(img, CV_8UC3, 0.45);
  }
  return img;
}

}  // namespace nemrak::app
