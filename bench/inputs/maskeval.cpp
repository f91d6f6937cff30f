// Mask evaluation inputs at 640 x 640: per image 15 ground-truth star polygons
// in 6 classes and 20 predictions, 12 of them jittered copies of ground truth
// (scored lower the more they are jittered, now and then of the wrong class)
// and 8 false positives. Polygons are stored as int32 vertices with int64 CSR
// offsets; predictions of an image come in shuffled order.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "groups.hpp"
#include "npy_writer.hpp"

namespace nemrak::bench::inputs {

namespace {

constexpr int kGt = 15, kPred = 20, kCopies = 12, kClasses = 6;

using Ring = std::vector<std::array<double, 2>>;

// 12-24 vertices at sorted angles, radii between 55% and 100% of r.
Ring star(Rng& rng, double r) {
  const double cx = rng.uniform(r, kNet - r), cy = rng.uniform(r, kNet - r);
  std::vector<double> angles(static_cast<std::size_t>(rng.randint(12, 25)));
  for (double& a : angles) a = rng.uniform(0, 2 * std::numbers::pi);
  std::sort(angles.begin(), angles.end());
  Ring ring;
  for (const double a : angles) {
    const double rad = r * rng.uniform(0.55, 1.0);
    ring.push_back({cx + rad * std::cos(a), cy + rad * std::sin(a)});
  }
  return ring;
}

struct Polygons {
  std::vector<std::int32_t> xy;
  std::vector<std::int64_t> off{0};

  void add(const Ring& ring) {
    for (const auto& p : ring) {
      for (const double v : p)
        xy.push_back(static_cast<std::int32_t>(std::clamp(std::lround(v), 0L, long{kNet - 1})));
    }
    off.push_back(static_cast<std::int64_t>(xy.size() / 2));
  }

  void write(const fs::path& dir, const char* name) const {
    write_npy(dir / (std::string(name) + "_poly_xy.npy"), {off.back(), 2}, xy);
    write_npy(dir / (std::string(name) + "_poly_off.npy"), {std::int64_t(off.size())}, off);
  }
};

}  // namespace

void write_maskeval(const fs::path& out, int images, Rng& rng) {
  const fs::path dir = out / "maskeval";
  fs::create_directories(dir);
  Polygons gt, pred;
  std::vector<std::int32_t> gt_cls, pred_cls;
  std::vector<float> pred_scores;
  for (int i = 0; i < images; ++i) {
    std::vector<Ring> truth;
    std::vector<double> radius;
    std::vector<int> truth_cls;
    for (int g = 0; g < kGt; ++g) {
      radius.push_back(rng.log_uniform(12, 140));
      truth.push_back(star(rng, radius.back()));
      truth_cls.push_back(rng.randint(0, kClasses));
    }
    // Which ground truths get a copy: the first kCopies of a shuffled order.
    std::array<int, kGt> order;
    for (int g = 0; g < kGt; ++g) order[g] = g;
    for (int g = 0; g < kCopies; ++g) std::swap(order[g], order[rng.randint(g, kGt)]);
    struct Prediction {
      Ring ring;
      int cls;
      float score;
    };
    std::vector<Prediction> preds;
    for (int c = 0; c < kCopies; ++c) {
      const int g = order[c];
      const double jitter = rng.uniform(0.0, 0.3), spread = jitter * radius[g];
      const double shift_x = rng.normal(0, 0.5 * spread), shift_y = rng.normal(0, 0.5 * spread);
      Ring ring = truth[g];
      for (auto& p : ring)
        p = {p[0] + shift_x + rng.normal(0, spread), p[1] + shift_y + rng.normal(0, spread)};
      const int cls = rng.chance(0.9) ? truth_cls[g] : rng.randint(0, kClasses);
      const double score = std::clamp(0.95 - 1.5 * jitter + rng.normal(0, 0.08), 0.01, 0.99);
      preds.push_back({std::move(ring), cls, static_cast<float>(score)});
    }
    while (preds.size() < kPred) {
      Ring ring = star(rng, rng.log_uniform(12, 100));
      const int cls = rng.randint(0, kClasses);
      preds.push_back({std::move(ring), cls, static_cast<float>(rng.uniform(0.02, 0.6))});
    }
    for (std::size_t k = preds.size(); k > 1; --k)
      std::swap(preds[k - 1], preds[rng.randint(0, int(k))]);
    for (int g = 0; g < kGt; ++g) gt.add(truth[g]);
    gt_cls.insert(gt_cls.end(), truth_cls.begin(), truth_cls.end());
    for (const auto& p : preds) {
      pred.add(p.ring);
      pred_cls.push_back(p.cls);
      pred_scores.push_back(p.score);
    }
  }
  gt.write(dir, "gt");
  pred.write(dir, "pred");
  write_npy(dir / "gt_classes.npy", {images, kGt}, gt_cls);
  write_npy(dir / "pred_classes.npy", {images, kPred}, pred_cls);
  write_npy(dir / "pred_scores.npy", {images, kPred}, pred_scores);
}

}  // namespace nemrak::bench::inputs
