// Mask mAP over the generated maskeval set: 500 images, 20 predicted and 15
// ground-truth polygon masks each at 640 x 640, 6 classes. One iteration adds
// every image and computes the result; the polygons are rasterised into the
// mask tensors with the timer paused. One thread. Reported: images per second,
// for bool masks and for 8-bit masks (target: 8-bit within 15 % of bool).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "bench_common.hpp"
#include "nemrak/metrics/segm_eval.hpp"
#include "nemrak/utils/npy.hpp"

namespace {

constexpr std::int64_t SIDE = 640, N_PRED = 20, N_GT = 15, N_CLASSES = 6;

using nemrak::bench::data_dir;

struct Polygons {
  nemrak::utils::NpyArray xy, off;  // int32 (V, 2) vertices, int64 CSR offsets
};

struct MaskSet {
  Polygons gt, pred;
  nemrak::utils::NpyArray gt_cls, pred_cls, pred_scores;
  std::int64_t images = 0;
  std::string error;  // why the set could not be read; empty when it was
};

// The maskeval set, read once.
const MaskSet& mask_set() {
  static const MaskSet loaded = [] {
    MaskSet s;
    s.error = nemrak::bench::inputs_missing("maskeval");
    if (!s.error.empty()) return s;
    try {
      const std::string d = data_dir() + "/maskeval/";
      s.gt = {nemrak::utils::read_npy(d + "gt_poly_xy.npy"),
              nemrak::utils::read_npy(d + "gt_poly_off.npy")};
      s.pred = {nemrak::utils::read_npy(d + "pred_poly_xy.npy"),
                nemrak::utils::read_npy(d + "pred_poly_off.npy")};
      s.gt_cls = nemrak::utils::read_npy(d + "gt_classes.npy");
      s.pred_cls = nemrak::utils::read_npy(d + "pred_classes.npy");
      s.pred_scores = nemrak::utils::read_npy(d + "pred_scores.npy");
      s.images = s.gt_cls.shape.at(0);
    } catch (const std::exception& e) {
      s.error = nemrak::bench::missing_inputs(e.what());
    }
    return s;
  }();
  return loaded;
}

// Even-odd fill of polygon `k` at pixel centres into a SIDE x SIDE mask.
void fill(const Polygons& p, std::int64_t k, std::uint8_t* mask) {
  const std::int64_t* off = p.off.as<std::int64_t>();
  const std::int32_t* xy = p.xy.as<std::int32_t>() + 2 * off[k];
  const std::int64_t n = off[k + 1] - off[k];
  std::vector<double> xs;
  for (std::int64_t y = 0; y < SIDE; ++y) {
    const double yc = static_cast<double>(y) + 0.5;
    xs.clear();
    for (std::int64_t i = 0; i < n; ++i) {
      const double x0 = xy[2 * i], y0 = xy[2 * i + 1];
      const double x1 = xy[2 * ((i + 1) % n)], y1 = xy[2 * ((i + 1) % n) + 1];
      if ((y0 <= yc) != (y1 <= yc)) xs.push_back(x0 + (yc - y0) * (x1 - x0) / (y1 - y0));
    }
    std::sort(xs.begin(), xs.end());
    for (std::size_t j = 0; j + 1 < xs.size(); j += 2) {
      const auto a =
          std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(xs[j] - 0.5)), 0, SIDE);
      const auto b =
          std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(xs[j + 1] - 0.5)), 0, SIDE);
      std::fill(mask + y * SIDE + a, mask + y * SIDE + std::max(a, b), std::uint8_t{1});
    }
  }
}

// Polygons `first`, `first` + 1, ... into the masks (N, SIDE, SIDE), one each.
void fill_masks(const Polygons& p, std::int64_t first, at::Tensor& masks) {
  masks.zero_();
  auto* m = static_cast<std::uint8_t*>(masks.data_ptr());
  for (std::int64_t k = 0; k < masks.size(0); ++k) fill(p, first + k, m + k * SIDE * SIDE);
}

// The predicted and ground-truth masks of one image (bool or uint8); the
// buffers are reused from image to image.
struct ImageMasks {
  explicit ImageMasks(at::ScalarType type)
      : pred(at::zeros({N_PRED, SIDE, SIDE}, type)), gt(at::zeros({N_GT, SIDE, SIDE}, type)) {}
  at::Tensor pred, gt;

  void rasterise(const MaskSet& s, std::int64_t image) {
    fill_masks(s.pred, image * N_PRED, pred);
    fill_masks(s.gt, image * N_GT, gt);
  }
};

void BM_segm_eval_maskeval(benchmark::State& state) {
  at::set_num_threads(1);
  const MaskSet& s = mask_set();
  if (nemrak::bench::skipped(state, s.error)) return;
  ImageMasks masks(state.range(0) ? at::kByte : at::kBool);
  const at::Tensor pred_cls =
      at::from_blob(const_cast<std::int32_t*>(s.pred_cls.as<std::int32_t>()), {s.images, N_PRED},
                    at::kInt)
          .to(at::kLong);
  const at::Tensor gt_cls = at::from_blob(const_cast<std::int32_t*>(s.gt_cls.as<std::int32_t>()),
                                          {s.images, N_GT}, at::kInt)
                                .to(at::kLong);
  const at::Tensor scores =
      at::from_blob(const_cast<float*>(s.pred_scores.as<float>()), {s.images, N_PRED}, at::kFloat)
          .to(at::kDouble);
  double map = 0.0;
  for (auto _ : state) {
    nemrak::metrics::SegmEval eval(N_CLASSES);
    for (std::int64_t i = 0; i < s.images; ++i) {
      state.PauseTiming();
      masks.rasterise(s, i);
      state.ResumeTiming();
      eval.add(masks.pred, scores[i], pred_cls[i], masks.gt, gt_cls[i]);
    }
    map = eval.compute().map50_95;
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * s.images);
  state.counters["mAP50-95"] = map;
}
BENCHMARK(BM_segm_eval_maskeval)->ArgName("uint8")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The IoU matrix of the first image alone, its masks already rasterised.
void BM_mask_iou_matrix_one_image(benchmark::State& state) {
  at::set_num_threads(1);
  const MaskSet& s = mask_set();
  if (nemrak::bench::skipped(state, s.error)) return;
  ImageMasks masks(at::kBool);
  masks.rasterise(s, 0);
  for (auto _ : state)
    benchmark::DoNotOptimize(nemrak::metrics::mask_iou_matrix(masks.pred, masks.gt));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_mask_iou_matrix_one_image)->Unit(benchmark::kMillisecond);

// Baseline for the IoU kernel: the same first image packed to 64-bit words
// beforehand, then a plain popcount over every word of every (pred, gt) pair.
void BM_popcount_baseline_one_image(benchmark::State& state) {
  const MaskSet& s = mask_set();
  if (nemrak::bench::skipped(state, s.error)) return;
  ImageMasks masks(at::kByte);
  masks.rasterise(s, 0);
  constexpr std::int64_t WORDS = SIDE * SIDE / 64;
  auto packed = [](const at::Tensor& m) {
    std::vector<std::uint64_t> out(static_cast<std::size_t>(m.size(0) * WORDS), 0);
    const auto* src = static_cast<const std::uint8_t*>(m.data_ptr());
    for (std::size_t i = 0; i < out.size() * 64; ++i)
      out[i / 64] |= std::uint64_t{src[i] != 0} << (i % 64);
    return out;
  };
  const auto p = packed(masks.pred), g = packed(masks.gt);
  std::vector<std::int64_t> inter(N_PRED * N_GT);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < N_PRED; ++i) {
      for (std::int64_t j = 0; j < N_GT; ++j) {
        std::int64_t c = 0;
        for (std::int64_t w = 0; w < WORDS; ++w)
          c += __builtin_popcountll(p[i * WORDS + w] & g[j * WORDS + w]);
        inter[i * N_GT + j] = c;
      }
    }
    benchmark::DoNotOptimize(inter.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_popcount_baseline_one_image)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
