#include "run_config.hpp"

#include <fmt/format.h>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/paths.hpp"
#include "nemrak/utils/pyjson.hpp"
#include "nemrak/utils/yaml.hpp"

namespace nemrak::app {

namespace {

[[noreturn]] void fail(const RunConfig& run, const std::string& what) {
  utils::raise<ValueError>("{}: {}", run.path, what);
}

std::string path_entry(const RunConfig& run, const char* key, const char* fallback) {
  auto it = run.config.find(key);
  if (it == run.config.end() || it->is_null()) {
    if (!fallback) fail(run, fmt::format("missing key '{}' (a path)", key));
    return utils::abspath(utils::path_join(utils::dirname(run.path), fallback));
  }
  if (!it->is_string() || it->get<std::string>().empty()) {
    fail(run, fmt::format("'{}' must be a path", key));
  }
  return utils::abspath(utils::path_join(utils::dirname(run.path), it->get<std::string>()));
}

// The mapping under `key` of `parent`, created when absent.
json& mapping(RunConfig& run, json& parent, const char* key, const std::string& name) {
  json& v = parent[key];
  if (v.is_null()) v = json::object();
  if (!v.is_object()) fail(run, fmt::format("'{}' must be a mapping", name));
  return v;
}

}  // namespace

RunConfig read_run_config(const std::string& path) {
  RunConfig run;
  run.path = path;
  run.config = utils::load_yaml(path);
  if (!run.config.is_object()) fail(run, "the run configuration must be a mapping");
  for (const char* key : {"train", "model"}) {
    if (!run.config.contains(key)) fail(run, fmt::format("missing section '{}'", key));
    mapping(run, run.config, key, key);
  }
  mapping(run, run.config, "infer", "infer");
  // The trainer indexes these without defaults; name the file rather than a bare key.
  for (const char* key : {"lr0", "weight_decay"}) {
    const json& train = run.config["train"];
    if (!train.contains(key) || train[key].is_null()) {
      fail(run, fmt::format("missing key 'train.{}' (a number)", key));
    }
  }
  run.taxonomy = path_entry(run, "taxonomy", nullptr);
  run.data = path_entry(run, "data", nullptr);
  run.run_dir = path_entry(run, "run_dir", "runs/train");
  return run;
}

void settle_model(RunConfig& run, std::int64_t num_categories, std::int64_t num_keypoints) {
  json& model = run.config["model"];
  if (!model.contains("nc") || model["nc"].is_null()) {
    model["nc"] = num_categories;
  } else if (!model["nc"].is_number_integer() ||
             model["nc"].get<std::int64_t>() != num_categories) {
    fail(run, fmt::format("model.nc is {} but the label space {} has {} categories",
                          model["nc"].dump(), run.taxonomy, num_categories));
  }
  json& tasks = mapping(run, model, "tasks", "model.tasks");
  json& kpt = mapping(run, tasks, "keypoint", "model.tasks.keypoint");
  if (!kpt.contains("enabled") || !utils::py_truthy(kpt["enabled"])) return;
  if (!kpt.contains("num_kpts") || kpt["num_kpts"].is_null()) {
    kpt["num_kpts"] = num_keypoints;
  } else if (!kpt["num_kpts"].is_number_integer() ||
             kpt["num_kpts"].get<std::int64_t>() != num_keypoints) {
    fail(run, fmt::format("model.tasks.keypoint.num_kpts is {} but the label space {} has at "
                          "most {} keypoints per category",
                          kpt["num_kpts"].dump(), run.taxonomy, num_keypoints));
  }
}

std::int64_t config_int(const RunConfig& run, const char* section, const char* key,
                        std::int64_t fallback) {
  const json& s = run.config.at(section);
  auto it = s.find(key);
  if (it == s.end() || it->is_null()) return fallback;
  try {
    return utils::py_int(*it);
  } catch (const Error&) {
    fail(run, fmt::format("{}.{} must be an integer, got {}", section, key, it->dump()));
  }
}

}  // namespace nemrak::app
