// Label keys and numeric texts are normalised once per annotation record, so
// these conversions sit on the ingest path.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/text.hpp"

namespace {

using namespace nemrak::utils;

// Each iteration normalises the same fixed key, which has surrounding spaces and capitals.
void BM_NormKeyAscii(benchmark::State& state) {
  const std::string key = "  Traffic Light ";
  for (auto _ : state) benchmark::DoNotOptimize(norm_key(key));
}
BENCHMARK(BM_NormKeyAscii);

void BM_NormKeyUnicode(benchmark::State& state) {
  // Non-ASCII UTF-8 bytes, split into two literals so that the escape before the second part does
  // not absorb the hex-digit letter that follows it.
  const std::string key =
      "  Stra\xc3\x9f"
      "enLATERNE \xc3\x84";
  for (auto _ : state) benchmark::DoNotOptimize(norm_key(key));
}
BENCHMARK(BM_NormKeyUnicode);

void BM_ParsePyFloat(benchmark::State& state) {
  // The inputs cover surrounding whitespace, an underscore digit separator and exponent notation.
  const std::vector<std::string> texts = {"123.5", " -0.000123 ", "1_000.25", "6.02e23"};
  for (auto _ : state)
    for (const auto& t : texts) benchmark::DoNotOptimize(parse_py_float(t));
  // Items are counted per text, so throughput is four parses for each iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_ParsePyFloat);

void BM_ReprFloat(benchmark::State& state) {
  const double values[] = {0.1, 123.456, 1e-7, 12.0};
  for (auto _ : state)
    for (double v : values) benchmark::DoNotOptimize(repr_float(v));
  // The 4 matches the length of `values`.
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_ReprFloat);

void BM_PyFormat4f(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(py_format(0.123456789, ".4f"));
}
BENCHMARK(BM_PyFormat4f);

}  // namespace

BENCHMARK_MAIN();
