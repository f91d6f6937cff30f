// One predictor call on a 1280 × 720 image at img_size 640 with the default
// model (20 classes, seeded random weights), masks on and off, one thread.
// Random weights score every anchor near the class prior (0.01), so the call
// runs at conf 0.0099, which lets thousands of candidates through and keeps
// max_det (300) detections: a busy image.
// Besides the whole call (ms_per_image), the same run times its parts alone,
// each over as many repetitions as the call, after one warm-up call:
// letterbox and model (model_ms, the bare baseline), postprocess
// (postprocess_ms) and polygons of the kept masks (polygons_ms); the rest of
// the call is thresholds and mapping back (mapping_ms).
#include <chrono>
#include <filesystem>
#include <string>

#include <ATen/ATen.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>
#include <opencv2/core.hpp>

#include "nemrak/data/letterbox.hpp"
#include "nemrak/engine/checkpoint.hpp"
#include "nemrak/infer/polygonize.hpp"
#include "nemrak/infer/predict.hpp"
#include "nemrak/infer/runner.hpp"
#include "nemrak/utils/normalize.hpp"

namespace {

using nemrak::infer::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string checkpoint(bool masks) {
  json config = json::object();
  json categories = json::array();
  for (int i = 0; i < 20; ++i) categories.push_back({{"name", "class_" + std::to_string(i)}});
  config["taxonomy"] = {{"categories", categories}, {"tags", json::array()}};
  config["model"] = {{"nc", 20}, {"tasks", {{"mask", {{"enabled", masks}}}}}};
  config["train"] = {{"img_size", 640}};
  at::manual_seed(0);
  const nemrak::models::MultiTaskModel model(nemrak::models::model_options(config["model"], 0));
  const auto path = std::filesystem::temp_directory_path() /
                    (std::string("nemrak_bench_runner_") + (masks ? "masks" : "boxes") + ".pt");
  nemrak::engine::save_checkpoint(path, {.model = model.get(), .config = &config});
  return path.string();
}

void BM_predictor_call(benchmark::State& state) {
  at::set_num_threads(1);
  const bool masks = state.range(0) != 0;
  const nemrak::infer::Predictor predictor(checkpoint(masks), "cpu");
  cv::Mat img(720, 1280, CV_8UC3);
  cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(255));
  const double conf = 0.0099;
  benchmark::DoNotOptimize(predictor(img, conf));  // warm-up: kernels, operator library

  double total_ms = 0;
  std::int64_t detections = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const json result = predictor(img, conf);
    total_ms += ms_since(start);
    detections = static_cast<std::int64_t>(result["detections"].size());
  }

  // The parts, each alone, as often as the whole call ran.
  const auto reps = static_cast<double>(state.iterations());
  const c10::InferenceMode inference;
  double model_ms = 0, post_ms = 0, poly_ms = 0;
  std::int64_t kept = 0;
  for (std::int64_t r = 0; r < state.iterations(); ++r) {
    auto start = Clock::now();
    const auto [canvas, meta] = nemrak::data::letterbox(img, 640);
    const at::Tensor pixels =
        at::from_blob(canvas.data, {1, 640, 640, 3}, at::kByte).permute({0, 3, 1, 2});
    const auto raw = predictor.model.ptr()->forward(nemrak::utils::normalize(pixels));
    model_ms += ms_since(start);
    auto options = predictor.postprocess_options();
    options.conf_thres = conf;
    start = Clock::now();
    const auto preds = nemrak::infer::postprocess(raw, options);
    post_ms += ms_since(start);
    kept = preds[0].boxes.size(0);
    if (masks && preds[0].masks.size(0) > 0) {
      const at::Tensor m = preds[0].masks.to(at::kByte).contiguous();
      start = Clock::now();
      for (std::int64_t i = 0; i < m.size(0); ++i) {
        const cv::Mat mask(640, 640, CV_8UC1, m[i].data_ptr<std::uint8_t>());
        benchmark::DoNotOptimize(nemrak::infer::mask_to_polygons(mask));
      }
      poly_ms += ms_since(start);
    }
  }
  model_ms /= reps;
  post_ms /= reps;
  poly_ms /= reps;
  const double per_call = total_ms / static_cast<double>(state.iterations());
  state.counters["ms_per_image"] = per_call;
  state.counters["model_ms"] = model_ms;
  state.counters["postprocess_ms"] = post_ms;
  state.counters["polygons_ms"] = poly_ms;
  state.counters["mapping_ms"] = per_call - model_ms - post_ms - poly_ms;
  state.counters["ratio_to_model"] = per_call / model_ms;
  state.counters["detections"] = static_cast<double>(detections);
  state.counters["postprocess_dets"] = static_cast<double>(kept);
  state.SetLabel(masks ? "masks on" : "masks off");
}

BENCHMARK(BM_predictor_call)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
