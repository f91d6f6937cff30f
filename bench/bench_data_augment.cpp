// The training-time augmentation chain (hsv_jitter, hflip, scale_translate to
// 640) on the 64 generated 1280 x 720 benchmark images with their 20 boxes and
// polygons each, one image per iteration, against the OpenCV calls of the
// chain alone (RGB->HSV, LUT, HSV->RGB, flip, warpAffine; target: the chain
// within 1.2x of them), and hsv_jitter alone against the three OpenCV calls
// its fused pass replaces (target: 1.5x faster). BM_flip_warp_alone is the
// rest of the chain's pixel work, to show what the chain adds on top. One
// OpenCV thread: the data-loader workers run so.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_common.hpp"
#include "data/augment_detail.hpp"
#include "nemrak/data/augment.hpp"
#include "nemrak/utils/npy.hpp"
#include "nemrak/utils/random.hpp"

namespace {

using nemrak::data::Sample;
using nemrak::data::SampleInstance;

using nemrak::bench::data_dir;

struct Inputs {
  std::vector<Sample> samples;
  std::string error;  // why they could not be read; empty when they were
};

const Inputs& inputs() {
  static const Inputs loaded = [] {
    Inputs in;
    in.error = nemrak::bench::inputs_missing("images");
    if (!in.error.empty()) return in;
    try {
      const std::string dir = data_dir() + "/images/";
      const auto boxes = nemrak::utils::read_npy(dir + "boxes.npy");      // (64, 20, 4)
      const auto polys = nemrak::utils::read_npy(dir + "polygons.npy");   // (64, 20, 16, 2)
      const auto classes = nemrak::utils::read_npy(dir + "classes.npy");  // (64, 20)
      const auto n_img = boxes.shape.at(0), n_inst = boxes.shape.at(1), n_vert = polys.shape.at(2);
      for (std::int64_t i = 0; i < n_img; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "img_%03d.png", static_cast<int>(i));
        cv::Mat bgr = cv::imread(dir + name, cv::IMREAD_COLOR);
        if (bgr.empty()) throw std::runtime_error(std::string("cannot read ") + name);
        Sample s;
        cv::cvtColor(bgr, s.img, cv::COLOR_BGR2RGB);
        for (std::int64_t k = 0; k < n_inst; ++k) {
          SampleInstance inst;
          inst.cls = classes.as<std::int32_t>()[i * n_inst + k];
          const float* b = boxes.as<float>() + (i * n_inst + k) * 4;
          inst.box = nemrak::data::Box{b[0], b[1], b[2], b[3]};
          const float* p = polys.as<float>() + (i * n_inst + k) * n_vert * 2;
          auto& ring = inst.polygon.emplace_back();
          for (std::int64_t v = 0; v < n_vert; ++v) ring.push_back({p[2 * v], p[2 * v + 1]});
          s.instances.push_back(std::move(inst));
        }
        in.samples.push_back(std::move(s));
      }
      if (in.samples.empty()) throw std::runtime_error("no images");
    } catch (const std::exception& e) {
      in.samples.clear();
      in.error = nemrak::bench::missing_inputs(e.what());
    }
    return in;
  }();
  return loaded;
}

// Categories without keypoints: the flip never needs a permutation here.
nemrak::data::Taxonomy taxonomy() {
  auto spec = nemrak::data::Taxonomy::json::parse(R"({"categories": []})");
  for (int c = 0; c < 11; ++c) spec["categories"].push_back({{"name", "c" + std::to_string(c)}});
  return nemrak::data::Taxonomy(spec);
}

void BM_augment_chain(benchmark::State& state) {
  cv::setNumThreads(1);
  const Inputs& in = inputs();
  if (nemrak::bench::skipped(state, in.error)) return;
  const auto tax = taxonomy();
  std::size_t i = 0;
  for (auto _ : state) {
    // Every pass over the images repeats the same draws as the baseline's replay.
    if (i % in.samples.size() == 0) nemrak::utils::np_random().seed(0);
    Sample s = in.samples[i++ % in.samples.size()];
    s.img = nemrak::data::hsv_jitter(s.img);
    nemrak::data::hflip(s, tax);
    nemrak::data::scale_translate(s);
    benchmark::DoNotOptimize(s.img.data);
  }
  state.SetLabel("per image");
}
BENCHMARK(BM_augment_chain)->Unit(benchmark::kMillisecond);

// The chain's draws replayed once, so that each image meets the same tables
// and matrix as in the chain (the warp's cost depends on the scale).
struct Replay {
  std::vector<cv::Mat> luts;
  std::vector<cv::Matx23f> matrices;
};

const Replay& replay(const Inputs& in) {
  static const Replay r = [&] {
    Replay out;
    const auto tax = taxonomy();
    nemrak::utils::np_random().seed(0);
    for (const Sample& sample : in.samples) {
      const auto u = nemrak::utils::np_random().uniform(-1.0, 1.0, 3);
      out.luts.push_back(
          nemrak::data::detail::hsv_lut(u[0] * 0.015 + 1, u[1] * 0.7 + 1, u[2] * 0.4 + 1));
      Sample copy = sample;
      nemrak::data::scale_translate(nemrak::data::hflip(copy, tax));
      out.matrices.push_back(*copy.affine);
    }
    return out;
  }();
  return r;
}

void BM_opencv_calls_alone(benchmark::State& state) {
  cv::setNumThreads(1);
  const Inputs& in = inputs();
  if (nemrak::bench::skipped(state, in.error)) return;
  const Replay& r = replay(in);
  // Output buffers are reused: the calls alone, without allocation costs.
  cv::Mat hsv, rgb, flipped, warped;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % in.samples.size();
    cv::cvtColor(in.samples[k].img, hsv, cv::COLOR_RGB2HSV);
    cv::LUT(hsv, r.luts[k], hsv);
    cv::cvtColor(hsv, rgb, cv::COLOR_HSV2RGB);
    cv::flip(rgb, flipped, 1);
    cv::warpAffine(flipped, warped, r.matrices[k], cv::Size(640, 640), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar::all(114));
    benchmark::DoNotOptimize(warped.data);
  }
  state.SetLabel("per image");
}
BENCHMARK(BM_opencv_calls_alone)->Unit(benchmark::kMillisecond);

// hsv_jitter (one fused pass where the CPU allows, a new image each call)
// against OpenCV's three calls into reused buffers, with the same tables.
void BM_hsv_jitter(benchmark::State& state) {
  cv::setNumThreads(1);
  const Inputs& in = inputs();
  if (nemrak::bench::skipped(state, in.error)) return;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i % in.samples.size() == 0) nemrak::utils::np_random().seed(0);
    const cv::Mat out = nemrak::data::hsv_jitter(in.samples[i++ % in.samples.size()].img);
    benchmark::DoNotOptimize(out.data);
    // The chain's scale_translate draws next: the replayed tables stay in step.
    benchmark::DoNotOptimize(nemrak::utils::np_random().uniform(0.0, 1.0, 3));
  }
  state.SetLabel("per image");
}
BENCHMARK(BM_hsv_jitter)->Unit(benchmark::kMillisecond);

void BM_hsv_opencv_calls(benchmark::State& state) {
  cv::setNumThreads(1);
  const Inputs& in = inputs();
  if (nemrak::bench::skipped(state, in.error)) return;
  const Replay& r = replay(in);
  cv::Mat hsv, out;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % in.samples.size();
    cv::cvtColor(in.samples[k].img, hsv, cv::COLOR_RGB2HSV);
    cv::LUT(hsv, r.luts[k], hsv);
    cv::cvtColor(hsv, out, cv::COLOR_HSV2RGB);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetLabel("per image");
}
BENCHMARK(BM_hsv_opencv_calls)->Unit(benchmark::kMillisecond);

// The chain's other OpenCV calls, on the input images.
void BM_flip_warp_alone(benchmark::State& state) {
  cv::setNumThreads(1);
  const Inputs& in = inputs();
  if (nemrak::bench::skipped(state, in.error)) return;
  const Replay& r = replay(in);
  cv::Mat flipped, warped;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % in.samples.size();
    cv::flip(in.samples[k].img, flipped, 1);
    cv::warpAffine(flipped, warped, r.matrices[k], cv::Size(640, 640), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar::all(114));
    benchmark::DoNotOptimize(warped.data);
  }
  state.SetLabel("per image");
}
BENCHMARK(BM_flip_warp_alone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
