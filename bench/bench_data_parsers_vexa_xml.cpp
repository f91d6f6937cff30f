// A large VEXA export must not hold up ingest: one file of 5,000 images with
// every shape kind, read on one core.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "bench_common.hpp"
#include "nemrak/data/parsers/vexa_xml.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/warn.hpp"

namespace {

using nemrak::data::Taxonomy;

// The label space of the generated inputs: its label and tag vocabularies,
// with the keypoint names on "person".
Taxonomy bench_taxonomy(nlohmann::ordered_json manifest) {
  Taxonomy::json spec = {{"categories", Taxonomy::json::array()},
                         {"tags", Taxonomy::json::array()}};
  for (const auto& label : manifest["labels"]) {
    Taxonomy::json cat = {{"name", label}};
    if (label == "person") cat["keypoints"] = manifest["kpt_names"];
    spec["categories"].push_back(cat);
  }
  for (const auto& tag : manifest["tags"]) spec["tags"].push_back({{"name", tag}});
  return Taxonomy(spec);
}

void BM_ParseVexa(benchmark::State& state) {
  auto manifest = nemrak::bench::read_manifest(state, "annotations.xml");
  if (!manifest) return;
  const std::string dir = nemrak::bench::data_dir();
  const std::string xml = dir + "/annotations.xml";
  Taxonomy taxonomy = bench_taxonomy(std::move(*manifest));
  nemrak::set_warning_handler([](const std::string&) {});  // the file's counted issues
  std::size_t images = 0;
  for (auto _ : state) {
    auto records = nemrak::data::parsers::parse_vexa(xml, taxonomy, dir + "/images");
    images = records.size();
    benchmark::DoNotOptimize(records.data());
  }
  nemrak::set_warning_handler({});
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(xml));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["images"] = benchmark::Counter(static_cast<double>(images * state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseVexa)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
