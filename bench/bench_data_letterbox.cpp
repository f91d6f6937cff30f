// Letterbox of a 1920 x 1080 RGB image onto the 640 canvas, against the bare
// OpenCV calls of the same sizes (resize to 640 x 360, copyMakeBorder of 140
// rows above and below). One OpenCV thread: the data-loader workers run so.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "nemrak/data/letterbox.hpp"

namespace {

// A smooth gradient with a little texture, generated so the figures repeat.
cv::Mat source_image() {
  cv::Mat img(1080, 1920, CV_8UC3);
  for (int y = 0; y < img.rows; ++y) {
    auto* row = img.ptr<cv::Vec3b>(y);
    for (int x = 0; x < img.cols; ++x) {
      row[x] = cv::Vec3b(static_cast<uchar>(x / 8), static_cast<uchar>(y / 5),
                         static_cast<uchar>((x * 7 + y * 13) % 256));
    }
  }
  return img;
}

void BM_letterbox(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat img = source_image();
  for (auto _ : state) {
    auto out = nemrak::data::letterbox(img, 640);
    benchmark::DoNotOptimize(out.first.data);
  }
}
BENCHMARK(BM_letterbox)->Unit(benchmark::kMillisecond);

void BM_resize_copy_make_border(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat img = source_image();
  for (auto _ : state) {
    cv::Mat resized, canvas;
    cv::resize(img, resized, cv::Size(640, 360), 0, 0, cv::INTER_LINEAR);
    cv::copyMakeBorder(resized, canvas, 140, 140, 0, 0, cv::BORDER_CONSTANT, cv::Scalar::all(114));
    benchmark::DoNotOptimize(canvas.data);
  }
}
BENCHMARK(BM_resize_copy_make_border)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
