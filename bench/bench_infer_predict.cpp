// postprocess on the generated detection-head outputs of a 640 input (8,400
// anchors, 20 classes, 25 to 40 objects each) at the default settings, one
// thread: 8 images without masks, 2 with coarse masks, 1 with refined masks.
// The distances of head.npy become box_raw through the inverse of
// decode_boxes' softplus. Mask paths add seeded prototypes (32 × 320 × 320),
// coefficients and f2 (96 × 320 × 320) of the default model's shapes; the
// refined path uses the default refine head (seeded weights, evaluation mode).
//
// Counters: ms_per_image; baseline_ms_per_image, the bare library work any
// decoding needs (one sigmoid over the batch's logits, then per image the
// threshold and torchvision's nms over the candidates), measured in the same
// run; ratio = ms_per_image / baseline; peak_MB, the most tensor memory the
// call held on top of its inputs, results included (the masks come from
// calloc, outside the counting allocator, and are added in full: an upper
// bound). Mask paths add masks_zeros_ms_per_image, allocating and clearing
// the same (n, 640, 640) bool output as a plain tensor (on a machine where
// first-touch page faults are slow this alone takes most of the mask time);
// the refined path adds head_ms_per_image, the refine head alone, called once
// with all the image's boxes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <c10/core/GradMode.h>

#include "bench_common.hpp"
#include "bench_memory.hpp"
#include "nemrak/infer/decode.hpp"
#include "nemrak/infer/predict.hpp"
#include "nemrak/utils/npy.hpp"
#include "nemrak/utils/tv_ops.hpp"

namespace {

using nemrak::infer::postprocess;
using nemrak::infer::PostprocessOptions;
using nemrak::models::RawOutputs;

using nemrak::bench::tracker;

// head.npy (B, 8400, 24) as raw outputs over the 80/40/20 grids, or nullopt
// with the benchmark skipped.
std::optional<RawOutputs> head_outputs(benchmark::State& state) {
  if (!nemrak::bench::read_manifest(state, "head/head.npy")) return std::nullopt;
  const auto head = nemrak::utils::read_npy(nemrak::bench::data_dir() + "/head/head.npy");
  const auto anchors = nemrak::utils::read_npy(nemrak::bench::data_dir() + "/head/anchors.npy");
  if (head.dtype != "<f4" || head.shape.size() != 3 || head.shape[1] != 8400 ||
      anchors.shape[0] != 8400) {
    state.SkipWithError(nemrak::bench::missing_inputs("unexpected head.npy layout").c_str());
    return std::nullopt;
  }
  const at::Tensor all =
      at::from_blob(const_cast<float*>(head.as<float>()), head.shape, at::kFloat).clone();
  RawOutputs raw;
  raw.feat_shapes = {{80, 80}, {40, 40}, {20, 20}};
  raw.strides = std::vector<std::int64_t>{8, 16, 32};
  raw.box_raw = at::log(at::expm1(all.slice(2, 0, 4).to(at::kDouble))).to(at::kFloat).contiguous();
  raw.cls_raw = all.slice(2, 4).contiguous();
  return raw;
}

void add_masks(RawOutputs& raw, std::int64_t images) {
  at::manual_seed(0);
  raw.cls_raw = raw.cls_raw.slice(0, 0, images).contiguous();
  raw.box_raw = raw.box_raw.slice(0, 0, images).contiguous();
  raw.coef = at::randn({images, 8400, 32});
  raw.protos = at::randn({images, 32, 320, 320});
  raw.f2 = at::randn({images, 96, 320, 320});
}

// Milliseconds per image of the bare work: one sigmoid, then per image the
// threshold and nms over the candidates.
double baseline_ms(const RawOutputs& raw, double conf) {
  const c10::NoGradGuard no_grad;
  const auto points = nemrak::infer::make_anchors(raw.feat_shapes, *raw.strides, at::kCPU);
  const at::Tensor boxes = nemrak::infer::decode_boxes(raw.box_raw, points.points, points.strides);
  const int reps = 20;
  std::int64_t kept = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
    const at::Tensor prob = raw.cls_raw.sigmoid();
    for (std::int64_t b = 0; b < prob.size(0); ++b) {
      const at::Tensor best = std::get<0>(prob[b].max(1));
      const at::Tensor cand = at::nonzero(best > conf).squeeze(1);
      kept += nemrak::utils::nms(boxes[b].index_select(0, cand), best.index_select(0, cand), 0.7)
                  .size(0);
    }
  }
  benchmark::DoNotOptimize(kept);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return ms / reps / static_cast<double>(raw.cls_raw.size(0));
}

enum Path { NO_MASKS, COARSE, REFINED };

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Milliseconds per image of allocating and clearing a bool (n, 640, 640)
// tensor for each image's detection count `n`.
double mask_zeros_ms(const std::vector<std::int64_t>& n) {
  const auto start = std::chrono::steady_clock::now();
  for (const std::int64_t k : n) benchmark::DoNotOptimize(at::zeros({k, 640, 640}, at::kBool));
  return ms_since(start) / static_cast<double>(n.size());
}

// Milliseconds per image of the refine head alone, one call per image with all
// its detections' boxes (coarse logits of the right shape; their values do not
// change the work).
double head_ms(nemrak::models::heads::RefineHeadImpl& head, const RawOutputs& raw,
               const std::vector<nemrak::infer::ImagePredictions>& preds) {
  const c10::NoGradGuard no_grad;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t b = 0; b < preds.size(); ++b) {
    const std::int64_t n = preds[b].boxes.size(0);
    const auto i = static_cast<std::int64_t>(b);
    benchmark::DoNotOptimize(head.forward(raw.f2.slice(0, i, i + 1), at::zeros({n, 320, 320}),
                                          preds[b].boxes, at::zeros({n}, at::kLong), 2.0));
  }
  return ms_since(start) / static_cast<double>(preds.size());
}

void BM_postprocess(benchmark::State& state) {
  at::set_num_threads(1);
  tracker();
  std::optional<RawOutputs> raw = head_outputs(state);
  if (!raw) return;
  const auto path = static_cast<Path>(state.range(0));
  PostprocessOptions options;
  if (path != NO_MASKS) add_masks(*raw, path == COARSE ? 2 : 1);
  if (path == REFINED) {
    at::manual_seed(0);
    options.refine = nemrak::models::heads::RefineHead(96, 64, 64);
    options.refine->eval();
  }
  if (path == COARSE) raw->f2 = at::Tensor();
  const double images = static_cast<double>(raw->cls_raw.size(0));
  const double baseline = baseline_ms(*raw, options.conf_thres);

  std::int64_t peak = 0, detections = 0;
  double total_ms = 0;
  std::vector<std::int64_t> counts;
  for (auto _ : state) {
    tracker().reset_peak();
    const std::int64_t before = tracker().current();
    const auto start = std::chrono::steady_clock::now();
    auto preds = postprocess(*raw, options);
    total_ms += ms_since(start);
    std::int64_t mask_bytes = 0;
    counts.clear();
    for (const auto& p : preds) {
      counts.push_back(p.boxes.size(0));
      detections += p.boxes.size(0);
      if (p.masks.defined()) mask_bytes += p.masks.numel();
    }
    peak = std::max(peak, tracker().peak() - before + mask_bytes);
    benchmark::DoNotOptimize(preds);
  }
  const double per_image = total_ms / static_cast<double>(state.iterations()) / images;
  state.counters["ms_per_image"] = per_image;
  state.counters["baseline_ms_per_image"] = baseline;
  state.counters["ratio"] = per_image / baseline;
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["dets_per_image"] =
      static_cast<double>(detections) / static_cast<double>(state.iterations()) / images;
  if (path != NO_MASKS) state.counters["masks_zeros_ms_per_image"] = mask_zeros_ms(counts);
  if (path == REFINED) {
    PostprocessOptions boxes_only = options;
    boxes_only.refine = nullptr;
    RawOutputs plain = *raw;
    plain.coef = at::Tensor();
    state.counters["head_ms_per_image"] =
        head_ms(*options.refine, *raw, postprocess(plain, boxes_only));
  }
  state.SetLabel(path == NO_MASKS
                     ? "8 images, no masks"
                     : (path == COARSE ? "2 images, coarse masks" : "1 image, refined masks"));
}

BENCHMARK(BM_postprocess)->Arg(NO_MASKS)->Arg(COARSE)->Unit(benchmark::kMillisecond);
// The refined path runs the refine head on every detection: one iteration.
BENCHMARK(BM_postprocess)->Arg(REFINED)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
