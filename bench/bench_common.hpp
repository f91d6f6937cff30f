#pragma once
// What the benchmarks share about their inputs: the folder written by
// nemrak_bench_inputs (or any set of the same layout), from NEMRAK_BENCH_DATA,
// else this build's bench-inputs folder; and skipping a benchmark whose inputs
// are not there.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nemrak::bench {

// Freed memory stays in the process (no trimming; blocks below 32 MiB from the
// heap, as the command-line tool sets it), so that iterations after the first
// touch no fresh page: on a virtual machine a fresh page costs tens of
// microseconds, and whether one iteration's freed memory is handed back to the
// system, to be faulted in again by the next, turns on the order of allocations.
inline void keep_freed_memory() {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

inline std::string data_dir() {
  const char* dir = std::getenv("NEMRAK_BENCH_DATA");
  return dir && *dir ? dir : NEMRAK_BENCH_DEFAULT_DATA;
}

// The reason given when the generated inputs cannot be read (`detail` says what failed).
inline std::string missing_inputs(const std::string& detail) {
  return "benchmark inputs missing in " + data_dir() +
         " (write them with nemrak_bench_inputs, or set NEMRAK_BENCH_DATA): " + detail;
}

// Empty when data_dir() holds a complete set (its manifest.json is written
// last) with `input` (a file or folder in it); otherwise why it does not.
inline std::string inputs_missing(const std::string& input) {
  for (const std::string& name : {std::string("manifest.json"), input}) {
    if (!std::filesystem::exists(data_dir() + "/" + name)) return missing_inputs("no " + name);
  }
  return {};
}

// Marks the benchmark skipped when its inputs could not be read (`error` is
// the reason; empty when they were read); true when it did.
inline bool skipped(benchmark::State& state, const std::string& error) {
  if (error.empty()) return false;
  state.SkipWithError(error.c_str());
  return true;
}

// The generated inputs' manifest.json once it and `input` are there;
// otherwise null, the benchmark marked skipped.
inline std::optional<nlohmann::ordered_json> read_manifest(benchmark::State& state,
                                                           const std::string& input) {
  if (skipped(state, inputs_missing(input))) return std::nullopt;
  return nlohmann::ordered_json::parse(std::ifstream(data_dir() + "/manifest.json"));
}

}  // namespace nemrak::bench
