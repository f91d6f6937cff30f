// Tiled prediction over a 6000 x 4000 image (default grid: 20 tiles of 1536
// pixels plus the full pass) with 1,000 detections from a stand-in predictor,
// 48 per tile and 40 in the full pass, 10 classes, each with a 12-point
// polygon. Timed: planning, shifting, edge tests and the class-aware merge;
// the predictor's calls (copies of prepared results) run with the timer
// paused. One thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <random>

#include <ATen/ATen.h>

#include "nemrak/infer/tiling.hpp"

namespace {

using nemrak::infer::json;

constexpr int W = 6000, H = 4000, PER_TILE = 48, FULL_PASS = 40, CLASSES = 10;

json detections(std::mt19937& rng, int count, int w, int h) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  json dets = json::array();
  for (int i = 0; i < count; ++i) {
    const double bw = 10 + 150 * u(rng), bh = 10 + 150 * u(rng);
    const double x = u(rng) * (w - bw), y = u(rng) * (h - bh);
    json ring = json::array();
    for (int k = 0; k < 12; ++k) {
      const double a = 2 * M_PI * k / 12;
      ring.push_back({x + bw / 2 * (1 + std::cos(a)), y + bh / 2 * (1 + std::sin(a))});
    }
    dets.push_back({{"cls", "class_" + std::to_string(rng() % CLASSES)},
                    {"score", 0.05 + 0.9 * u(rng)},
                    {"box", {x, y, x + bw, y + bh}},
                    {"polygons", {ring}}});
  }
  return dets;
}

void BM_tiled_predict_merge(benchmark::State& state) {
  at::set_num_threads(1);
  const cv::Mat img(H, W, CV_8UC3, cv::Scalar::all(0));
  std::mt19937 rng(0);
  std::map<std::pair<int, int>, json> results;  // tile origin -> result; full image: (-1, -1)
  for (const auto& t : nemrak::infer::plan_tiles(W, H)) {
    results[{static_cast<int>(t[0]), static_cast<int>(t[1])}] = {
        {"detections",
         detections(rng, PER_TILE, static_cast<int>(t[2] - t[0]), static_cast<int>(t[3] - t[1]))}};
  }
  results[{-1, -1}] = {{"detections", detections(rng, FULL_PASS, W, H)}, {"tags", {{"day", 0.9}}}};

  const nemrak::infer::PredictFn predictor = [&](const cv::Mat& view, double,
                                                 const std::optional<json>&) {
    state.PauseTiming();
    cv::Size whole;
    cv::Point ofs;
    view.locateROI(whole, ofs);
    const bool full = view.cols == W && view.rows == H;
    json res = results.at(full ? std::make_pair(-1, -1) : std::make_pair(ofs.x, ofs.y));
    state.ResumeTiming();
    return res;
  };
  std::size_t kept = 0;
  for (auto _ : state) {
    const json r = nemrak::infer::tiled_predict(predictor, img);
    kept = r["detections"].size();
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_tiled_predict_merge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
