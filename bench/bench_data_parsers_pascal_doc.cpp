// A VOC source is one small XML file per image: per-file overhead (open,
// parse, label lookups) dominates, so the figure is files per second. The
// baseline reads each of the same files (open, read, close) and has pugixml
// parse it in place, nothing checked or built; its file list is made once.
//
// Both run with the allocator keeping freed memory (no trimming of the heap):
// otherwise whether the records freed by one iteration are handed back to the
// system, and faulted in again by the next, turns on the order of allocations,
// and on a virtual machine a fresh page costs tens of microseconds, swamping
// the reader's own work. That first-touch cost, which a first call in a process
// pays once for its records' memory, is shown apart: BM_FreshOutputPages writes
// as many bytes as the records hold into fresh pages.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "inputs/label_spaces.hpp"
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

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Heap bytes the records hold (strings beyond their inline buffer, instance lists).
std::size_t record_bytes(const std::vector<nemrak::data::ImageRecord>& records) {
  std::size_t bytes = records.capacity() * sizeof(nemrak::data::ImageRecord);
  for (const auto& r : records) {
    bytes += r.instances.capacity() * sizeof(nemrak::data::Instance);
    if (r.image_path.capacity() > 15) bytes += r.image_path.capacity() + 1;
    if (r.image_id.capacity() > 15) bytes += r.image_id.capacity() + 1;
  }
  return bytes;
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
  nemrak::bench::keep_freed_memory();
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
  const Taxonomy taxonomy(nemrak::bench::voc_label_space(*manifest));
  nemrak::bench::keep_freed_memory();

  std::size_t files = 0;
  const long faults = minor_faults();
  for (auto _ : state) {
    auto records = nemrak::data::parsers::parse_voc(voc, taxonomy, dir + "/images");
    files = records.size();
    benchmark::DoNotOptimize(records.data());
  }
  set_rates(state, files);
  state.counters["faults_per_file"] = static_cast<double>(minor_faults() - faults) /
                                      static_cast<double>(files * state.iterations());
}
BENCHMARK(BM_ParseVocDirectory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

// What a first call also pays on this machine: as many bytes as one call's
// records hold, written into freshly mapped pages (one write per page).
void BM_FreshOutputPages(benchmark::State& state) {
  auto manifest = nemrak::bench::read_manifest(state, "voc");
  if (!manifest) return;
  const std::string dir = nemrak::bench::data_dir();
  const auto records = nemrak::data::parsers::parse_voc(
      dir + "/voc", Taxonomy(nemrak::bench::voc_label_space(*manifest)), dir + "/images");
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t bytes = (record_bytes(records) + page - 1) / page * page;
  for (auto _ : state) {
    void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      return;
    }
    auto* p = static_cast<volatile char*>(mem);
    for (std::size_t i = 0; i < bytes; i += page) p[i] = 1;
    ::munmap(mem, bytes);
  }
  set_rates(state, records.size());
  state.counters["bytes_per_file"] =
      static_cast<double>(bytes) / static_cast<double>(records.size());
}
BENCHMARK(BM_FreshOutputPages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
