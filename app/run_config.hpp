#pragma once
// The run configuration file of `nemrak train`: sections `train`, `model` and
// `infer`, plus the paths of the label space (`taxonomy`), the source manifest
// (`data`) and the run folder (`run_dir`), relative to the file itself.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace nemrak::app {

using json = nlohmann::ordered_json;

struct RunConfig {
  std::string path;      // the file, as given
  json config;           // the whole document (`infer` present, possibly empty)
  std::string taxonomy;  // absolute, normalised
  std::string data;
  std::string run_dir;
};

// Reads and checks the file: a mapping whose `train` and `model` entries are
// mappings (`infer`, when present, too), whose `train` holds `lr0` and
// `weight_decay`, and which names `taxonomy` and `data`;
// `run_dir` defaults to "runs/train". Every key must be a known one, written
// once, with a value of its type and range; a null value below the top level
// stands for the default and is dropped. ValueError "{path}: ..." naming the
// (dotted) key, and for an unknown key the known one it most likely meant.
RunConfig read_run_config(const std::string& path);

// Settles what the label space decides: `model.nc` (taken from the label space
// when absent) and, with the keypoint task enabled, `model.tasks.keypoint.num_kpts`
// (the largest keypoint count of the label space when absent). A value that
// contradicts the label space is a ValueError naming both files.
void settle_model(RunConfig& run, std::int64_t num_categories, std::int64_t num_keypoints);

// `section.key` of the configuration, or `fallback` when absent or null.
std::int64_t config_int(const RunConfig& run, const char* section, const char* key,
                        std::int64_t fallback);

}  // namespace nemrak::app
