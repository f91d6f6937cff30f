// Rasterisation of 50 instance polygons (16 vertices each, the generated
// benchmark shapes halved to letterboxed 640 pixels) onto a 320 x 320 grid at
// stride 2, one mask per instance, against the bare OpenCV calls (a zeroed
// mask and fillPoly of pre-rounded contours). One OpenCV thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_common.hpp"
#include "nemrak/data/rasterize.hpp"
#include "nemrak/utils/npy.hpp"

namespace {

constexpr int kPolygons = 50;

using nemrak::bench::data_dir;

struct Polygons {
  std::vector<nemrak::data::Points> rings;
  std::string error;  // why they could not be read; empty when they were
};

// The first 50 polygons of images/polygons.npy, (64, 20, 16, 2) float32, read once.
const Polygons& polygons() {
  static const Polygons loaded = [] {
    Polygons out;
    out.error = nemrak::bench::inputs_missing("images/polygons.npy");
    if (!out.error.empty()) return out;
    try {
      const auto arr = nemrak::utils::read_npy(data_dir() + "/images/polygons.npy");
      if (arr.dtype != "<f4" || arr.shape.size() != 4 || arr.shape[3] != 2 ||
          arr.shape[0] * arr.shape[1] < kPolygons) {
        out.error = "images/polygons.npy is not (N, P, V, 2) float32 with 50 polygons";
        return out;
      }
      const float* v = arr.as<float>();
      const auto per = static_cast<std::size_t>(arr.shape[2]);
      for (std::size_t k = 0; k < kPolygons; ++k) {
        auto& ring = out.rings.emplace_back();
        for (std::size_t i = 0; i < per; ++i) {
          ring.push_back({v[(k * per + i) * 2] * 0.5f, v[(k * per + i) * 2 + 1] * 0.5f});
        }
      }
    } catch (const std::exception& e) {
      out.rings.clear();
      out.error = nemrak::bench::missing_inputs(e.what());
    }
    return out;
  }();
  return loaded;
}

void BM_rasterize_polygon(benchmark::State& state) {
  cv::setNumThreads(1);
  const Polygons& in = polygons();
  if (nemrak::bench::skipped(state, in.error)) return;
  for (auto _ : state) {
    for (const auto& ring : in.rings) {
      cv::Mat mask = nemrak::data::rasterize_polygon({ring}, 320, 2);
      benchmark::DoNotOptimize(mask.data);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPolygons);
}
BENCHMARK(BM_rasterize_polygon)->Unit(benchmark::kMicrosecond);

void BM_zeros_fill_poly(benchmark::State& state) {
  cv::setNumThreads(1);
  const Polygons& in = polygons();
  if (nemrak::bench::skipped(state, in.error)) return;
  std::vector<std::vector<cv::Point>> contours;
  for (const auto& ring : in.rings) {
    auto& c = contours.emplace_back();
    for (const auto& p : ring) c.emplace_back(cvRound(p[0] / 2), cvRound(p[1] / 2));
  }
  for (auto _ : state) {
    for (const auto& c : contours) {
      cv::Mat mask = cv::Mat::zeros(320, 320, CV_8UC1);
      cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{c}, cv::Scalar(1));
      benchmark::DoNotOptimize(mask.data);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPolygons);
}
BENCHMARK(BM_zeros_fill_poly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
