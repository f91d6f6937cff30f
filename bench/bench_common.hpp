#pragma once
// What the benchmarks share about their inputs: the directory written by the
// shared input generator, from NEMRAK_BENCH_DATA (default /tmp/nemrak-perf),
// and skipping a benchmark whose inputs are not there.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nemrak::bench {

inline std::string data_dir() {
  const char* dir = std::getenv("NEMRAK_BENCH_DATA");
  return dir && *dir ? dir : "/tmp/nemrak-perf";
}

// The reason given when the generated inputs cannot be read (`detail` says what failed).
inline std::string missing_inputs(const std::string& detail) {
  return "benchmark inputs missing in " + data_dir() +
         " (run gen_inputs.py from the shared bench-inputs): " + detail;
}

// Marks the benchmark skipped when its inputs could not be read (`error` is
// the reason; empty when they were read); true when it did.
inline bool skipped(benchmark::State& state, const std::string& error) {
  if (error.empty()) return false;
  state.SkipWithError(error.c_str());
  return true;
}

// The generated inputs' manifest.json once it and `input` (a file or folder
// in data_dir()) are there; otherwise null, the benchmark marked skipped.
inline std::optional<nlohmann::ordered_json> read_manifest(benchmark::State& state,
                                                           const std::string& input) {
  const std::string dir = data_dir();
  for (const std::string& name : {input, std::string("manifest.json")}) {
    if (!std::filesystem::exists(dir + "/" + name)) {
      state.SkipWithError(missing_inputs("no " + name).c_str());
      return std::nullopt;
    }
  }
  return nlohmann::ordered_json::parse(std::ifstream(dir + "/manifest.json"));
}

}  // namespace nemrak::bench
