// The COCO reader over a synthetic instances file: 5,000 images of 1280x720,
// 10 annotations each (box, one 16-point polygon, every third one with 3
// keypoints), written once into the temporary directory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "nemrak/data/parsers/coco_json.hpp"
#include "nemrak/data/taxonomy.hpp"

namespace {

namespace fs = std::filesystem;
using nemrak::data::Taxonomy;

// Writes the instances file and returns its path; each call overwrites the same file.
std::string write_coco() {
  const fs::path path = fs::temp_directory_path() / "nemrak-bench-coco.json";
  std::ofstream out(path);
  out << R"({"categories": [{"id": 1, "name": "car"}, {"id": 2, "name": "person"}], "images": [)";
  // Image ids 0 to 4999, all 1280 x 720.
  for (int i = 0; i < 5000; ++i)
    out << (i ? "," : "") << R"({"id": )" << i << R"(, "file_name": "seq/img_)" << i
        << R"(.jpg", "width": 1280, "height": 720})";
  out << R"(], "annotations": [)";
  // 50,000 annotations; image_id a / 10 gives ten per image. The coordinates vary with a and carry
  // fractions: a = 1 gives x 37, y 53 and bbox [37.5, 53.25, 60.5, 70.75].
  for (int a = 0; a < 50000; ++a) {
    const int x = (a * 37) % 1200, y = (a * 53) % 640;
    out << (a ? "," : "") << R"({"id": )" << a << R"(, "image_id": )" << a / 10
        << R"(, "iscrowd": 0, "bbox": [)" << x << ".5, " << y << ".25, 60.5, 70.75]";
    // Every third annotation is a person with three (x, y, visibility) keypoint triples, the
    // middle one all zero.
    if (a % 3 == 0) {
      out << R"(, "category_id": 2, "keypoints": [)" << x + 1 << ", " << y + 1 << ", 2, 0, 0, 0, "
          << x + 9 << ", " << y + 9 << ", 1]";
    } else {
      out << R"(, "category_id": 1)";
    }
    out << R"(, "segmentation": [[)";
    // Sixteen vertices, 32 numbers: x steps by 3.5, y cycles through four offsets of 7.25.
    for (int p = 0; p < 16; ++p)
      out << (p ? ", " : "") << x + p * 3.5 << ", " << y + (p % 4) * 7.25;
    out << "]]}";
  }
  out << "]}";
  return path.string();
}

void BM_ParseCoco(benchmark::State& state) {
  // Static, so the file is written only by the first run in a process.
  static const std::string path = write_coco();
  // Categories are given by name only, with person's three keypoints matching the three triples in
  // the file.
  const Taxonomy tax(Taxonomy::json::parse(
      R"({"categories": [{"name": "car"}, {"name": "person", "keypoints": ["a", "b", "c"]}]})"));
  for (auto _ : state)
    benchmark::DoNotOptimize(nemrak::data::parsers::parse_coco(path, tax, "/img"));
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}

BENCHMARK(BM_ParseCoco)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
