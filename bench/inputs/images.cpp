// Images to decode, augment and train on: PNGs of filled shapes over a
// colour gradient, with the shapes as NPY arrays (pixel-exact outlines, so a
// mask drawn from a polygon matches the pixels of its shape).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "groups.hpp"
#include "npy_writer.hpp"

namespace nemrak::bench::inputs {

namespace {

constexpr int kShapes = 20, kVertices = 16, kClasses = 20;

cv::Scalar colour(Rng& rng) {
  const double b = rng.randint(0, 256), g = rng.randint(0, 256), r = rng.randint(0, 256);
  return {b, g, r};
}

// A colour blended bilinearly between four corner colours.
cv::Mat gradient(Rng& rng) {
  std::array<cv::Vec3d, 4> corner;  // top left, top right, bottom left, bottom right
  for (auto& c : corner) c = {rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)};
  cv::Mat img(kImageH, kImageW, CV_8UC3);
  for (int y = 0; y < kImageH; ++y) {
    const double v = static_cast<double>(y) / (kImageH - 1);
    auto* row = img.ptr<cv::Vec3b>(y);
    for (int x = 0; x < kImageW; ++x) {
      const double u = static_cast<double>(x) / (kImageW - 1);
      const cv::Vec3d c = (1 - v) * ((1 - u) * corner[0] + u * corner[1]) +
                          v * ((1 - u) * corner[2] + u * corner[3]);
      row[x] = cv::Vec3b(cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]),
                         cv::saturate_cast<uchar>(c[2]));
    }
  }
  return img;
}

// Sixteen integral vertices of a rectangle (four a side), an ellipse or a star.
std::vector<cv::Point> outline(Rng& rng) {
  const double cx = rng.uniform(60, kImageW - 60), cy = rng.uniform(60, kImageH - 60);
  const double ax = rng.uniform(15, 160), ay = rng.uniform(15, 120);
  const int kind = rng.randint(0, 3);
  std::vector<cv::Point> pts;
  for (int i = 0; i < kVertices; ++i) {
    double dx, dy;
    if (kind == 0) {
      const int side = i / 4;
      const double t = -1 + 2 * (i % 4) / 4.0;
      const std::array<std::array<double, 2>, 4> walk = {
          {{t, -1}, {1, t}, {-t, 1}, {-1, -t}}};  // clockwise from the top left
      dx = walk[static_cast<std::size_t>(side)][0];
      dy = walk[static_cast<std::size_t>(side)][1];
    } else {
      const double angle = i * 2 * std::numbers::pi / kVertices;
      const double rad = kind == 1 ? 1.0 : rng.uniform(0.4, 1.0);
      dx = rad * std::cos(angle);
      dy = rad * std::sin(angle);
    }
    pts.emplace_back(static_cast<int>(std::lround(std::clamp(cx + ax * dx, 0.0, double{kImageW}))),
                     static_cast<int>(std::lround(std::clamp(cy + ay * dy, 0.0, double{kImageH}))));
  }
  return pts;
}

}  // namespace

void write_images(const fs::path& out, int images, Rng& rng) {
  const fs::path dir = out / "images";
  fs::create_directories(dir);
  const auto n = static_cast<std::size_t>(images);
  std::vector<float> polygons, boxes;
  std::vector<std::int32_t> classes;
  for (int i = 0; i < images; ++i) {
    cv::Mat img = gradient(rng);
    for (int k = 0; k < kShapes; ++k) {
      const auto pts = outline(rng);
      classes.push_back(rng.randint(0, kClasses));
      cv::fillPoly(img, std::vector<std::vector<cv::Point>>{pts}, colour(rng));
      float box[4] = {float(kImageW), float(kImageH), 0, 0};
      for (const auto& p : pts) {
        polygons.insert(polygons.end(), {float(p.x), float(p.y)});
        box[0] = std::min(box[0], float(p.x));
        box[1] = std::min(box[1], float(p.y));
        box[2] = std::max(box[2], float(p.x));
        box[3] = std::max(box[3], float(p.y));
      }
      boxes.insert(boxes.end(), box, box + 4);
    }
    for (int k = 0; k < 6; ++k) {  // a little line texture over the shapes
      const int x0 = rng.randint(0, kImageW), y0 = rng.randint(0, kImageH);
      const int x1 = rng.randint(0, kImageW), y1 = rng.randint(0, kImageH);
      const cv::Scalar c = colour(rng);
      cv::line(img, {x0, y0}, {x1, y1}, c, rng.randint(1, 4));
    }
    const auto path = dir / fmt::format("img_{:03d}.png", i);
    if (!cv::imwrite(path.string(), img)) throw std::runtime_error("cannot write " + path.string());
  }
  // The augmentation draws of each image: hue, saturation and value gains,
  // horizontal flip (0 or 1), scale, translation in x and y (network pixels).
  std::vector<double> params;
  for (std::size_t i = 0; i < n; ++i) {
    for (const double reach : {0.015, 0.7, 0.4}) params.push_back(1 + rng.uniform(-reach, reach));
    params.push_back(rng.chance(0.5) ? 1.0 : 0.0);
    params.push_back(rng.uniform(0.5, 1.5));
    for (int axis = 0; axis < 2; ++axis) params.push_back(rng.uniform(-0.1, 0.1) * kNet);
  }
  const auto ni = static_cast<std::int64_t>(n);
  write_npy(dir / "polygons.npy", {ni, kShapes, kVertices, 2}, polygons);
  write_npy(dir / "boxes.npy", {ni, kShapes, 4}, boxes);
  write_npy(dir / "classes.npy", {ni, kShapes}, classes);
  write_npy(dir / "aug_params.npy", {ni, 7}, params);
}

}  // namespace nemrak::bench::inputs
