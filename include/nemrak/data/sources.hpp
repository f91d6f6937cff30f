#pragma once
// The source manifest (data.yaml) and the loading of its sources: the whole
// manifest is validated before any annotation file is parsed, and task
// availability comes from each source's explicit `provides` flags alone.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "nemrak/data/schema.hpp"

namespace nemrak::data {

class Taxonomy;

// The task flags, in the order every `provides` map holds them.
inline constexpr std::array<std::string_view, 5> PROVIDE_KEYS{"rect", "polygon", "keypoint",
                                                              "polyline", "tag"};

// The task flags of one source; a flag the manifest omits is false.
struct Provides {
  bool rect = false;
  bool polygon = false;
  bool keypoint = false;
  bool polyline = false;
  bool tag = false;

  static constexpr const std::array<std::string_view, 5>& keys() { return PROVIDE_KEYS; }
  // The flag named `key`; KeyError for a name outside PROVIDE_KEYS.
  bool at(std::string_view key) const;
  bool& at(std::string_view key);
  bool operator==(const Provides&) const = default;
};

// One validated manifest entry; paths are absolute and normalised.
struct SourceSpec {
  std::string name;
  std::string path;
  std::string images_root;
  std::string split;
  Provides provides;

  bool operator==(const SourceSpec&) const = default;
};

// One parsed source: its records carry ids prefixed "{name}/".
struct SourceData {
  std::string name;
  std::string split;
  std::vector<ImageRecord> records;
  Provides provides;
};

// Reads and validates the whole manifest (no annotation file is touched).
// ValueError "{data_yaml_path}: ..." at the first problem.
std::vector<SourceSpec> read_source_specs(const std::string& data_yaml_path);
// Parses one source; warns when it holds no image.
SourceData load_one_source(const SourceSpec& spec, const Taxonomy& taxonomy);
// Every source of the manifest, of every split, in manifest order.
std::vector<SourceData> load_sources(const std::string& data_yaml_path, const Taxonomy& taxonomy);

}  // namespace nemrak::data
