#pragma once
// Shared benchmark input location: the directory written by the shared input
// generator, from NEMRAK_BENCH_DATA (default /tmp/nemrak-perf).
#include <cstdlib>
#include <string>

namespace nemrak::bench {

inline std::string data_dir() {
  const char* dir = std::getenv("NEMRAK_BENCH_DATA");
  return dir && *dir ? dir : "/tmp/nemrak-perf";
}

}  // namespace nemrak::bench
