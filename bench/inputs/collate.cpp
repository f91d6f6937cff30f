// Training targets to batch at 640: per image a Poisson number of objects
// (mean 12, at most 40, a few images empty) with boxes, classes, mask
// rectangles at half resolution and 17 keypoints, 0-8 polylines of 16 points,
// and 5 tag flags. Per-object rows are concatenated in image order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "groups.hpp"
#include "npy_writer.hpp"

namespace nemrak::bench::inputs {

namespace {

constexpr int kClasses = 11, kKeypoints = 17, kLinePoints = 16;

}  // namespace

void write_collate(const fs::path& out, int images, Rng& rng) {
  const fs::path dir = out / "collate";
  fs::create_directories(dir);
  std::vector<std::int32_t> n_obj, n_line, rects;
  std::vector<float> boxes, keypoints, lines, tags;
  std::vector<std::int64_t> classes;
  for (int i = 0; i < images; ++i) {
    const int drawn = std::min(rng.poisson(12), 40);
    n_obj.push_back(rng.chance(0.05) ? 0 : drawn);
    n_line.push_back(rng.randint(0, 9));
    for (int o = 0; o < n_obj.back(); ++o) {
      const double x = rng.uniform(0, kNet - 10), y = rng.uniform(0, kNet - 10);
      const double w = rng.uniform(4, 200), h = rng.uniform(4, 200);
      const float box[4] = {float(x), float(y), float(std::min(x + w, double{kNet})),
                            float(std::min(y + h, double{kNet}))};
      boxes.insert(boxes.end(), box, box + 4);
      classes.push_back(rng.randint(0, kClasses));
      // The box on the 320 mask grid, grown to whole cells.
      rects.insert(rects.end(), {static_cast<std::int32_t>(std::floor(box[0] / 2)),
                                 static_cast<std::int32_t>(std::floor(box[1] / 2)),
                                 static_cast<std::int32_t>(std::ceil(box[2] / 2)),
                                 static_cast<std::int32_t>(std::ceil(box[3] / 2))});
      for (int k = 0; k < kKeypoints; ++k) {
        const double u = rng.uniform(), v = rng.uniform();
        const int visibility = rng.randint(0, 3);  // 0 unlabelled, 1 hidden, 2 visible
        if (visibility == 0) {
          keypoints.insert(keypoints.end(), {0.0f, 0.0f, 0.0f});
        } else {
          keypoints.insert(keypoints.end(),
                           {float(box[0] + u * (box[2] - box[0])),
                            float(box[1] + v * (box[3] - box[1])), float(visibility)});
        }
      }
    }
    for (int l = 0; l < n_line.back(); ++l) {  // random walks from a random start
      double x = rng.uniform(0, kNet), y = rng.uniform(0, kNet);
      for (int p = 0; p < kLinePoints; ++p) {
        x += rng.normal(0, 6);
        y += rng.normal(0, 6);
        lines.insert(lines.end(), {float(std::clamp(x, 0.0, double{kNet})),
                                   float(std::clamp(y, 0.0, double{kNet}))});
      }
    }
    for (int t = 0; t < int(kTags.size()); ++t) tags.push_back(rng.chance(0.3) ? 1.0f : 0.0f);
  }
  const auto objects = static_cast<std::int64_t>(classes.size());
  const auto polylines = static_cast<std::int64_t>(lines.size() / (2 * kLinePoints));
  write_npy(dir / "n_obj.npy", {images}, n_obj);
  write_npy(dir / "n_line.npy", {images}, n_line);
  write_npy(dir / "boxes.npy", {objects, 4}, boxes);
  write_npy(dir / "classes.npy", {objects}, classes);
  write_npy(dir / "mask_rects.npy", {objects, 4}, rects);
  write_npy(dir / "keypoints.npy", {objects, kKeypoints, 3}, keypoints);
  write_npy(dir / "polylines.npy", {polylines, kLinePoints, 2}, lines);
  write_npy(dir / "tags.npy", {images, std::int64_t(kTags.size())}, tags);
}

}  // namespace nemrak::bench::inputs
