// A VOC source is one small XML file per image: per-file overhead (open,
// parse, label lookups) dominates, so the figure is files per second. The
// baseline reads each of the same files (open, read, close) and has pugixml
// parse it in place, nothing checked or built; its file list is made once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "nemrak/data/parsers/pascal_doc.hpp"
#include "nemrak/data/taxonomy.hpp"

namespace {

using nemrak::data::Taxonomy;

void set_rates(benchmark::State& state, std::size_t files) {
  state.counters["files"] = benchmark::Counter(static_cast<double>(files * state.iterations()),
                                               benchmark::Counter::kIsRate);
  state.counters["us_per_file"] = benchmark::Counter(
      static_cast<double>(files * state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

// The whole file's bytes, read with one plain read loop.
bool read_whole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.resize(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  ::close(fd);
  return n == static_cast<ssize_t>(out.size());
}

void BM_BareReadAndParse(benchmark::State& state) {
  if (!nemrak::bench::read_manifest(state, "voc")) return;
  const std::string voc = nemrak::bench::data_dir() + "/voc";
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(voc)) {
    if (entry.path().extension() == ".xml") paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  std::string bytes;
  for (auto _ : state) {
    for (const std::string& path : paths) {
      if (!read_whole(path, bytes)) {
        state.SkipWithError(("cannot read " + path).c_str());
        return;
      }
      pugi::xml_document doc;
      pugi::xml_parse_result result = doc.load_buffer_inplace(bytes.data(), bytes.size());
      benchmark::DoNotOptimize(result.status);
    }
  }
  set_rates(state, paths.size());
}
BENCHMARK(BM_BareReadAndParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

void BM_ParseVocDirectory(benchmark::State& state) {
  auto manifest = nemrak::bench::read_manifest(state, "voc");
  if (!manifest) return;
  const std::string dir = nemrak::bench::data_dir();
  const std::string voc = dir + "/voc";
  Taxonomy::json spec = {{"categories", Taxonomy::json::array()}};
  for (const auto& name : (*manifest)["voc_classes"])
    spec["categories"].push_back({{"name", name}});
  Taxonomy taxonomy(spec);

  std::size_t files = 0;
  for (auto _ : state) {
    auto records = nemrak::data::parsers::parse_voc(voc, taxonomy, dir + "/images");
    files = records.size();
    benchmark::DoNotOptimize(records.data());
  }
  set_rates(state, files);
}
BENCHMARK(BM_ParseVocDirectory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

}  // namespace

BENCHMARK_MAIN();
