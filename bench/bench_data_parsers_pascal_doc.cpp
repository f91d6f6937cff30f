// A VOC source is one small XML file per image: per-file overhead (open,
// parse, label lookups) dominates, so the figure is files per second.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_common.hpp"
#include "nemrak/data/parsers/pascal_doc.hpp"
#include "nemrak/data/taxonomy.hpp"

namespace {

using nemrak::data::Taxonomy;

void BM_ParseVocDirectory(benchmark::State& state) {
  auto manifest = nemrak::bench::read_manifest(state, "voc");
  if (!manifest) return;
  const std::string dir = nemrak::bench::data_dir();
  const std::string voc = dir + "/voc";
  Taxonomy::json spec = {{"categories", Taxonomy::json::array()}};
  for (const auto& name : (*manifest)["voc_classes"]) spec["categories"].push_back({{"name", name}});
  Taxonomy taxonomy(spec);

  std::size_t files = 0;
  for (auto _ : state) {
    auto records = nemrak::data::parsers::parse_voc(voc, taxonomy, dir + "/images");
    files = records.size();
    benchmark::DoNotOptimize(records.data());
  }
  state.counters["files"] = benchmark::Counter(static_cast<double>(files * state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseVocDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
