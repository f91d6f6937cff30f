// Raw detection-head outputs at a 640 input: per anchor the box distances
// (left, top, right, bottom in stride units) and 20 class logits. Most anchors
// are confident background; each image holds 25-40 objects, each lighting up
// the 3 x 3 anchors around its centre on the level its size belongs to, with a
// stray second class now and then, so decoding sees a realistic candidate count.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "groups.hpp"
#include "npy_writer.hpp"

namespace nemrak::bench::inputs {

namespace {

constexpr std::array<int, 3> kStrides = {8, 16, 32};
constexpr int kClasses = 20, kRow = 4 + kClasses;

// (cx, cy, stride) of every anchor: levels in stride order, row-major within a level.
std::vector<float> anchor_table() {
  std::vector<float> rows;
  for (const int s : kStrides) {
    for (int y = 0; y < kNet / s; ++y) {
      for (int x = 0; x < kNet / s; ++x)
        rows.insert(rows.end(), {(x + 0.5f) * s, (y + 0.5f) * s, float(s)});
    }
  }
  return rows;
}

}  // namespace

void write_head(const fs::path& out, int batch, Rng& rng) {
  fs::create_directories(out / "head");
  const std::vector<float> anchors = anchor_table();
  const std::int64_t count = static_cast<std::int64_t>(anchors.size() / 3);
  std::vector<float> head(static_cast<std::size_t>(batch * count * kRow));
  for (int b = 0; b < batch; ++b) {
    float* image = head.data() + b * count * kRow;
    for (std::int64_t a = 0; a < count; ++a) {
      float* row = image + a * kRow;
      for (int k = 0; k < 4; ++k) row[k] = static_cast<float>(rng.uniform(0.5, 8.0));
      for (int c = 0; c < kClasses; ++c) row[4 + c] = static_cast<float>(rng.normal(-7.0, 1.2));
    }
    for (int objects = rng.randint(25, 41); objects > 0; --objects) {
      const int cls = rng.randint(0, kClasses);
      const double w = rng.log_uniform(12, 400), h = rng.log_uniform(12, 400);
      const double cx = rng.uniform(w / 2, kNet - w / 2), cy = rng.uniform(h / 2, kNet - h / 2);
      const double side = std::max(w, h);
      const int level = side < 64 ? 0 : side < 160 ? 1 : 2;
      const int stride = kStrides[static_cast<std::size_t>(level)], cells = kNet / stride;
      std::int64_t first = 0;  // the level's first anchor
      for (int l = 0; l < level; ++l) first += (kNet / kStrides[l]) * (kNet / kStrides[l]);
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int gx = std::clamp(static_cast<int>(cx / stride) + dx, 0, cells - 1);
          const int gy = std::clamp(static_cast<int>(cy / stride) + dy, 0, cells - 1);
          const std::int64_t a = first + std::int64_t{gy} * cells + gx;
          float* row = image + a * kRow;
          const double logit = rng.normal(1.2 - std::hypot(dx, dy), 1.0);
          row[4 + cls] = std::max(row[4 + cls], static_cast<float>(logit));
          if (rng.chance(0.15)) {
            const int other = rng.randint(0, kClasses);
            const double stray = rng.normal(-1.0, 0.8);
            row[4 + other] = std::max(row[4 + other], static_cast<float>(stray));
          }
          // Distances to the object's sides from the anchor centre, a little noisy,
          // kept positive as a softplus output is.
          const double ax = anchors[3 * a], ay = anchors[3 * a + 1];
          const std::array<double, 4> ltrb = {ax - (cx - w / 2), ay - (cy - h / 2),
                                              (cx + w / 2) - ax, (cy + h / 2) - ay};
          for (int k = 0; k < 4; ++k) {
            const double noise = rng.normal(0, 0.05 * side / stride);
            row[k] = static_cast<float>(std::max(ltrb[k] / stride + noise, 0.05));
          }
        }
      }
    }
  }
  write_npy(out / "head" / "head.npy", {batch, count, kRow}, head);
  write_npy(out / "head" / "anchors.npy", {count, 3}, anchors);
}

}  // namespace nemrak::bench::inputs
