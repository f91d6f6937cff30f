// Task-aligned assignment at training size: B = 16 images of a 640 input
// (A = 8,400 anchors at strides 8, 16, 32), M = 50 ground-truth rows, nc = 20.
// Inputs are synthetic and seeded, so the figures repeat from run to run.
// Arguments: rescue pass off/on, intra-op threads. Counters: peak_MB, the
// largest amount of CPU memory the call held on top of its inputs (results
// included), and results_MB, the size of the five results.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include <ATen/ATen.h>
#include <benchmark/benchmark.h>
#include <c10/core/CPUAllocator.h>

#include "bench_memory.hpp"
#include "nemrak/losses/assigner.hpp"

namespace {

constexpr std::int64_t B = 16, M = 50, NC = 20, SIDE = 640;
constexpr double STRIDES[] = {8, 16, 32};

using nemrak::bench::tracker;
using nemrak::bench::TrackingAllocator;

struct Inputs {
  at::Tensor scores, pred, points, strides, boxes, cls, valid, ignore;
};

// Anchors of the three levels, row-major within a level; ground truths of
// log-uniform sides from 4 to 400 pixels (30 to 50 rows per image, 5% ignored,
// the rest padding); predicted boxes spread around every anchor; mostly low
// class scores.
Inputs make_inputs() {
  at::manual_seed(0);
  std::vector<at::Tensor> pts, strides;
  for (double s : STRIDES) {
    const auto n = static_cast<std::int64_t>(SIDE / s);
    const at::Tensor c = (at::arange(n, at::kFloat) + 0.5) * s;
    const auto yx = at::meshgrid({c, c}, "ij");
    pts.push_back(at::stack({yx[1].reshape(-1), yx[0].reshape(-1)}, 1));
    strides.push_back(at::full({n * n}, s));
  }
  Inputs in;
  in.points = at::cat(pts);
  in.strides = at::cat(strides);
  const std::int64_t A = in.points.size(0);

  const at::Tensor wh =
      at::exp(at::rand({B, M, 2}) * (std::log(400.0) - std::log(4.0)) + std::log(4.0));
  const at::Tensor centre = wh / 2 + at::rand({B, M, 2}) * (SIDE - wh);
  const at::Tensor rows = at::randint(30, M + 1, {B, 1});
  in.valid = at::arange(M).unsqueeze(0) < rows;
  in.ignore = in.valid & (at::rand({B, M}) < 0.05);
  in.boxes = at::cat({centre - wh / 2, centre + wh / 2}, 2) * in.valid.unsqueeze(2);
  in.cls = at::randint(NC, {B, M}, at::kLong).masked_fill(~in.valid, -1);

  const at::Tensor ltrb = (0.5 + at::rand({B, A, 4}) * 7.5) * in.strides.view({1, A, 1});
  const at::Tensor p = in.points.unsqueeze(0);
  in.pred = at::cat({p - ltrb.narrow(2, 0, 2), p + ltrb.narrow(2, 2, 2)}, 2);
  in.scores = at::sigmoid(at::randn({B, A, NC}) * 1.5 - 4.0);
  return in;
}

void BM_Assign(benchmark::State& state) {
  TrackingAllocator& mem = tracker();
  static const Inputs in = make_inputs();
  const bool rescue = state.range(0) != 0;
  at::set_num_threads(static_cast<int>(state.range(1)));
  nemrak::losses::AssignOptions options;
  options.strides = in.strides;
  options.rescue = rescue;

  std::int64_t peak = 0, positives = 0, results = 0;
  for (auto _ : state) {
    const std::int64_t base = mem.current();
    mem.reset_peak();
    nemrak::losses::AssignResult r = nemrak::losses::assign(in.scores, in.pred, in.points, in.boxes,
                                                            in.cls, in.valid, in.ignore, options);
    peak = std::max(peak, mem.peak() - base);
    positives = r.fg_mask.sum().item<std::int64_t>();
    results = static_cast<std::int64_t>(r.fg_mask.nbytes() + r.matched_gt.nbytes() +
                                        r.target_boxes.nbytes() + r.target_scores.nbytes() +
                                        r.ignore_mask.nbytes());
    benchmark::DoNotOptimize(r);
  }
  state.counters["threads"] = static_cast<double>(at::get_num_threads());
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["results_MB"] = static_cast<double>(results) / (1 << 20);
  state.counters["positives"] = static_cast<double>(positives);
}

BENCHMARK(BM_Assign)
    ->ArgNames({"rescue", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
