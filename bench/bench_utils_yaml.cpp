// YAML loading cost against libyaml's bare event stream over the same text:
// the typed loader should stay within a small constant factor of the parser
// itself, whatever the shape of a 1 MB document: within 100 ms of one core,
// its resident peak (peak_x_input) at most about 50 times the text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <yaml.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "nemrak/utils/yaml.hpp"

namespace {

// About 1 MB: one flat mapping of numbered keys.
std::string wide_mapping() {
  std::string doc;
  for (int i = 0; doc.size() < (1 << 20); ++i)
    doc += "key_" + std::to_string(i) + ": " + std::to_string(i * 7) + "\n";
  return doc;
}

// About 1 MB: a list of small records that share an anchored default by merge.
std::string merged_records() {
  std::string doc = "base: &b {kind: car, score: 0.5, tags: [a, b]}\nitems:\n";
  for (int i = 0; doc.size() < (1 << 20); ++i)
    doc += "  - {<<: *b, id: " + std::to_string(i) + ", name: 'item " + std::to_string(i) + "'}\n";
  return doc;
}

// The baseline: every event of the text parsed and released, nothing built.
void BM_LibyamlEvents(benchmark::State& state, std::string (*make)()) {
  const std::string text = make();
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_event_t event;
    std::size_t events = 0;
    for (bool done = false; !done && yaml_parser_parse(&parser, &event); ++events) {
      done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 where there is none.
std::int64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string name; status >> name;) {
    std::int64_t kb = 0;
    if (name == field + ":" && status >> kb) return kb * 1024;
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// Resident memory one load adds at its peak, over the document's size: freed
// heap is handed back first and the peak mark reset (Linux clear_refs), so
// the figure counts every page the load touches.
double peak_per_input_byte(const std::string& text) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::int64_t before = status_bytes("VmRSS");
  benchmark::DoNotOptimize(nemrak::utils::load_yaml_text(text));
  return static_cast<double>(status_bytes("VmHWM") - before) / static_cast<double>(text.size());
}

void BM_LoadYaml(benchmark::State& state, std::string (*make)()) {
  const std::string text = make();
  for (auto _ : state) benchmark::DoNotOptimize(nemrak::utils::load_yaml_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_x_input"] = peak_per_input_byte(text);
}

// A 100,000-digit integer is refused after a linear scan.
void BM_LongInteger(benchmark::State& state) {
  const std::string text = "a: " + std::string(100'000, '7');
  for (auto _ : state) {
    try {
      nemrak::utils::load_yaml_text(text);
    } catch (const std::exception&) {
    }
  }
}

BENCHMARK_CAPTURE(BM_LibyamlEvents, wide_mapping, wide_mapping)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadYaml, wide_mapping, wide_mapping)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibyamlEvents, merged_records, merged_records)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadYaml, merged_records, merged_records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongInteger)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
