// nemrak_bench_inputs [OUTDIR] [--seed N] [--scale full|small] [--force]
//
// Writes the benchmarks' input set under OUTDIR (default: $NEMRAK_BENCH_DATA,
// else bench-inputs in the build folder, where the benchmarks look). The same
// seed and scale give the same bytes. manifest.json is written last, so its
// presence means a complete set; a folder whose manifest already names the
// requested seed and scale is left as it is unless --force is given.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "groups.hpp"
#include "nemrak/utils/files.hpp"
#include "sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace in = nemrak::bench::inputs;
using json = nlohmann::ordered_json;

constexpr int kVersion = 1;

struct Group {
  const char* name;
  void (*write)(const fs::path&, int, in::Rng&);
  const char* size_key;
  const char* path;  // the file or folder it writes, relative to the output folder
};

// In stream order: group k draws from the stream of seed + k.
constexpr Group kGroups[] = {
    {"xml", in::write_annotations, "xml_images", "annotations.xml"},
    {"voc", in::write_voc, "voc_files", "voc"},
    {"images", in::write_images, "png_images", "images"},
    {"head", in::write_head, "head_batch", "head"},
    {"maskeval", in::write_maskeval, "mask_images", "maskeval"},
    {"collate", in::write_collate, "collate_images", "collate"},
};

// Item counts per group: "full" is what the figures in the README are
// measured on, "small" a set that a test writes in a second.
const std::map<std::string, json>& scales() {
  static const std::map<std::string, json> sizes = {
      {"full",
       {{"xml_images", 5000},
        {"voc_files", 2000},
        {"png_images", 64},
        {"head_batch", 8},
        {"mask_images", 500},
        {"collate_images", 256}}},
      {"small",
       {{"xml_images", 40},
        {"voc_files", 20},
        {"png_images", 4},
        {"head_batch", 2},
        {"mask_images", 12},
        {"collate_images", 48}}},
  };
  return sizes;
}

template <std::size_t N>
json names(const std::array<std::string_view, N>& list) {
  json out = json::array();
  for (const auto name : list) out.push_back(name);
  return out;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// SHA-256 over each file's relative path, a NUL and its bytes, files in path
// order; and the bytes of the files together.
std::pair<std::string, std::uintmax_t> digest(const fs::path& out, const fs::path& rel) {
  std::vector<fs::path> files;
  if (fs::is_directory(out / rel)) {
    for (const auto& e : fs::recursive_directory_iterator(out / rel)) {
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), out));
    }
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(rel);
  }
  in::Sha256 sha;
  std::uintmax_t bytes = 0;
  for (const auto& file : files) {
    const std::string data = read_bytes(out / file);
    sha.update(file.generic_string());
    sha.update(std::string_view("\0", 1));
    sha.update(data);
    bytes += data.size();
  }
  return {sha.hex_digest(), bytes};
}

bool complete(const fs::path& out, const std::string& scale, std::int64_t seed) {
  std::ifstream file(out / "manifest.json");
  if (!file) return false;
  const json m = json::parse(file, nullptr, /*allow_exceptions=*/false);
  return m.is_object() && m.value("version", 0) == kVersion && m.value("scale", "") == scale &&
         m.value("seed", std::int64_t{-1}) == seed;
}

void generate(const fs::path& out, const std::string& scale, std::int64_t seed) {
  const json& sizes = scales().at(scale);
  fs::create_directories(out);
  fs::remove(out / "manifest.json");
  json manifest = {{"version", kVersion},
                   {"seed", seed},
                   {"scale", scale},
                   {"sizes", sizes},
                   {"labels", names(in::kLabels)},
                   {"tags", names(in::kTags)},
                   {"kpt_names", names(in::kKeypointNames)},
                   {"voc_classes", names(in::kVocClasses)},
                   {"groups", json::object()}};
  for (std::size_t k = 0; k < std::size(kGroups); ++k) {
    const Group& g = kGroups[k];
    const int count = sizes.at(g.size_key).get<int>();
    fs::remove_all(out / g.path);
    in::Rng rng(seed + static_cast<std::int64_t>(k));
    g.write(out, count, rng);
    const auto [sha, bytes] = digest(out, g.path);
    manifest["groups"][g.name] = {
        {"paths", {g.path}}, {"count", count}, {"bytes", bytes}, {"sha256", sha}};
    fmt::print("nemrak_bench_inputs: {:<8} {:>6} items {:>10} bytes\n", g.name, count, bytes);
    std::fflush(stdout);
  }
  nemrak::utils::replace_file(out / "manifest.json", manifest.dump(1) + "\n");
}

int usage(const std::string& problem) {
  fmt::print(stderr,
             "nemrak_bench_inputs: {}\n"
             "usage: nemrak_bench_inputs [OUTDIR] [--seed N] [--scale full|small] [--force]\n",
             problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("NEMRAK_BENCH_DATA");
  fs::path out = env && *env ? env : NEMRAK_BENCH_DEFAULT_DATA;
  std::string scale = "full";
  std::int64_t seed = 0;
  bool force = false, named = false;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--force") {
      force = true;
    } else if (a == "--scale" && has_value) {
      scale = args[++i];
      if (!scales().contains(scale)) return usage("unknown scale '" + scale + "'");
    } else if (a == "--seed" && has_value) {
      const std::string& text = args[++i];
      std::size_t used = 0;
      try {
        seed = std::stoll(text, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      // Each group seeds its own stream with seed + k, k < 6, all within 32 bits.
      if (used != text.size() || seed < 0 || seed > 0xFFFFFFFFLL - 5) {
        return usage("the seed must be an integer from 0 to 4294967290, not '" + text + "'");
      }
    } else if (!a.starts_with("--") && !named) {
      out = a;
      named = true;
    } else {
      return usage("unexpected argument '" + a + "'");
    }
  }
  try {
    if (!force && complete(out, scale, seed)) {
      fmt::print("nemrak_bench_inputs: {} already complete (scale={} seed={})\n", out.string(),
                 scale, seed);
      return 0;
    }
    generate(out, scale, seed);
  } catch (const std::exception& e) {
    fmt::print(stderr, "nemrak_bench_inputs: {}\n", e.what());
    return 1;
  }
  return 0;
}
