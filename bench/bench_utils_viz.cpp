// draw_instances on a 1280 x 720 image with 50 instances carrying masks,
// boxes, scores and class labels (synthetic, fixed seed).
#include <ATen/ATen.h>
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "nemrak/utils/viz.hpp"

namespace {

using nemrak::infer::ImagePredictions;

constexpr int W = 1280, H = 720, N = 50;

void BM_DrawInstances(benchmark::State& state) {
  at::manual_seed(0);
  cv::Mat img(H, W, CV_8UC3);
  cv::randu(img, 0, 256);
  ImagePredictions p;
  // Each x1 stays below W - 200 and each width below 200, so every box ends inside the image;
  // likewise y1 stays below H - 150 and each height below 150.
  const at::Tensor xy = at::rand({N, 2}) * at::tensor({W - 200.f, H - 150.f});
  // The + 20 keeps every side at least 20 pixels. After truncation to integers, each mask
  // rectangle below is therefore never empty.
  const at::Tensor wh = at::rand({N, 2}) * at::tensor({180.f, 130.f}) + 20;
  p.boxes = at::cat({xy, xy + wh}, 1);
  p.scores = at::rand({N});
  p.cls = at::randint(0, 20, {N}, at::kLong);
  p.masks = at::zeros({N, H, W}, at::kBool);
  // Each mask is set to true over its box, truncated to whole pixels. Because the boxes lie inside
  // the image, both narrow calls stay in bounds.
  for (int i = 0; i < N; ++i) {
    const auto b = p.boxes[i].to(at::kLong);
    const std::int64_t x1 = b[0].item<std::int64_t>(), y1 = b[1].item<std::int64_t>();
    p.masks[i]
        .narrow(0, y1, b[3].item<std::int64_t>() - y1)
        .narrow(1, x1, b[2].item<std::int64_t>() - x1)
        .fill_(true);
  }
  std::vector<std::string> names;
  for (int c = 0; c < 20; ++c) names.push_back("class_" + std::to_string(c));
  // Only draw_instances is timed; building the image and the predictions happens once, before the
  // loop.
  for (auto _ : state) {
    cv::Mat canvas = nemrak::utils::draw_instances(img, p, names);
    benchmark::DoNotOptimize(canvas.data);
  }
}
BENCHMARK(BM_DrawInstances)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
