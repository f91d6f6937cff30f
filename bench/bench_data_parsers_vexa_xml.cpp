// A large VEXA export must not hold up ingest: one file of 5,000 images with
// every shape kind, read on one core. The baseline is pugixml alone parsing
// the same bytes from memory into its tree (nothing checked, nothing built);
// the whole read aims at no more than twice that time. Both keep freed memory
// in the process, so that each measures its work rather than fresh pages.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>

#include "bench_common.hpp"
#include "inputs/label_spaces.hpp"
#include "nemrak/data/parsers/vexa_xml.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/warn.hpp"

namespace {

using nemrak::data::Taxonomy;

void set_rates(benchmark::State& state, const std::string& xml) {
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(xml));
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_BarePugixmlParse(benchmark::State& state) {
  if (!nemrak::bench::read_manifest(state, "annotations.xml")) return;
  const std::string xml = nemrak::bench::data_dir() + "/annotations.xml";
  std::ifstream in(xml, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  nemrak::bench::keep_freed_memory();
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_parse_result result = doc.load_buffer(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(result.status);
  }
  set_rates(state, xml);
}
BENCHMARK(BM_BarePugixmlParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1.0);

void BM_ParseVexa(benchmark::State& state) {
  auto manifest = nemrak::bench::read_manifest(state, "annotations.xml");
  if (!manifest) return;
  const std::string dir = nemrak::bench::data_dir();
  const std::string xml = dir + "/annotations.xml";
  const Taxonomy taxonomy(nemrak::bench::xml_label_space(*manifest));
  nemrak::set_warning_handler([](const std::string&) {});  // the file's counted issues
  nemrak::bench::keep_freed_memory();
  std::size_t images = 0;
  for (auto _ : state) {
    auto records = nemrak::data::parsers::parse_vexa(xml, taxonomy, dir + "/images");
    images = records.size();
    benchmark::DoNotOptimize(records.data());
  }
  nemrak::set_warning_handler({});
  set_rates(state, xml);
  state.counters["images"] = benchmark::Counter(static_cast<double>(images * state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseVexa)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1.0);

}  // namespace

BENCHMARK_MAIN();
