/*
 * Loads the run configuration and checks it against a fixed table of dotted keys, each with a kind
 * and, for numbers, bounds and a step. read_run_config refuses repeated and unknown keys,
 * suggesting the likely intended key, and then ensures the required sections and paths. It
 * resolves paths against the file's folder and only then checks each value's type and range,
 * dropping nulls below the top level. settle_model later fills or checks what the label space
 * decides, and config_int reads one integer. Each failure goes through fail, so each message
 * starts with the file path.
 */
#include "run_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/paths.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/pyjson.hpp"
#include "nemrak/utils/yaml.hpp"

namespace nemrak::app {

namespace {

[[noreturn]] void fail(const RunConfig& run, const std::string& what) {
  utils::raise<ValueError>("{}: {}", run.path, what);
}

// ---- The keys of the file and the values they take ----------------------------------------------

enum class Kind { mapping, path, integer, number, boolean, choice, any };

constexpr double INF = std::numeric_limits<double>::infinity();

// One row of the key table: lo and hi bound numbers and integers and are inclusive unless the
// matching open flag is set, step applies to integers and choices to Kind::choice.
struct Rule {
  std::string_view key;  // dotted
  Kind kind;
  double lo = -INF, hi = INF;  // bounds of numbers and integers
  bool lo_open = false, hi_open = false;
  std::int64_t step = 1;  // integers: a multiple of this
  std::vector<std::string_view> choices{};
};

// Shorthands for the table: integer bounds are always inclusive, and number takes an open flag for
// each side.
Rule section(std::string_view key) { return {key, Kind::mapping}; }
Rule path(std::string_view key) { return {key, Kind::path}; }
Rule flag(std::string_view key) { return {key, Kind::boolean}; }
Rule any(std::string_view key) { return {key, Kind::any}; }
Rule integer(std::string_view key, double lo, double hi = INF, std::int64_t step = 1) {
  return {key, Kind::integer, lo, hi, false, false, step};
}
Rule number(std::string_view key, double lo = -INF, bool lo_open = false, double hi = INF,
            bool hi_open = false) {
  return {key, Kind::number, lo, hi, lo_open, hi_open};
}

// Every key the commands read, with the values they accept (README, "Run configuration").
const std::vector<Rule>& rules() {
  // Built once on first use. A section needs its own row for its children to be reached, since
  // refuse_unknown_keys rejects any key without one before recursing.
  static const std::vector<Rule> table = {
      path("taxonomy"),
      path("data"),
      path("run_dir"),
      section("train"),
      integer("train.seed", 0, 4294967295.0),
      integer("train.img_size", 32, INF, 32),
      integer("train.epochs", 1),
      integer("train.batch", 1),
      integer("train.workers", 0),
      number("train.lr0", 0, true),
      number("train.weight_decay", 0),
      integer("train.accum", 1),
      number("train.grad_clip", 0, true),
      number("train.warmup_epochs", 0),
      number("train.ema_decay", 0, false, 1),
      {"train.amp", Kind::choice, -INF, INF, false, false, 1, {"bf16", "fp16", "off"}},
      number("train.init_scale", 0, true),
      integer("train.val_every", 1),
      integer("train.patience", 0),
      integer("train.val_batch", 1),
      section("train.loss"),
      number("train.loss.box", 0),
      number("train.loss.cls", 0),
      number("train.loss.mask", 0),
      number("train.loss.kpt", 0),
      number("train.loss.vis", 0),
      number("train.loss.poly", 0),
      number("train.loss.tag", 0),
      number("train.loss.refine", 0),
      number("train.loss.refine_jitter", 0),
      section("train.assign"),
      integer("train.assign.topk", 1),
      number("train.assign.alpha", 0),
      number("train.assign.beta", 0),
      number("train.assign.target_floor", 0, false, 1),
      flag("train.assign.rescue"),
      number("train.assign.w_box_floor", 0),
      section("model"),
      integer("model.nc", 1),
      number("model.width_mult", 0, true),
      number("model.box_offset"),
      section("model.neck"),
      integer("model.neck.width", 1),
      integer("model.neck.c2_ch", 1),
      flag("model.neck.with_p2"),
      section("model.tasks"),
      section("model.tasks.mask"),
      flag("model.tasks.mask.enabled"),
      integer("model.tasks.mask.n_protos", 1),
      integer("model.tasks.mask.roi", 1),
      integer("model.tasks.mask.refine_width", 1),
      section("model.tasks.keypoint"),
      flag("model.tasks.keypoint.enabled"),
      integer("model.tasks.keypoint.num_kpts", 0),
      section("model.tasks.polyline"),
      flag("model.tasks.polyline.enabled"),
      integer("model.tasks.polyline.n_points", 2),
      section("model.tasks.tag"),
      flag("model.tasks.tag.enabled"),
      number("model.tasks.tag.dropout", 0, false, 1, true),
      section("infer"),
      number("infer.nms_iou", 0, false, 1),
      integer("infer.max_det", 1),
      number("infer.mask_thresh", 0, false, 1),
      any("infer.class_conf"),  // written by `nemrak calibrate`
  };
  return table;
}

const Rule* rule_of(std::string_view key) {
  for (const Rule& r : rules()) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

// "train.loss.box" has parent "train.loss" and leaf "box"; a top-level key has an empty parent.
std::string_view parent_of(std::string_view key) {
  const auto dot = key.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : key.substr(0, dot);
}

std::string_view leaf_of(std::string_view key) {
  const auto dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

// Levenshtein distance kept in one row: row[j] is the distance between a's first i characters and
// b's first j, and diagonal carries the previous row's row[j-1] before it is overwritten. Example:
// "batch" against "bach" is 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// "learning_rate" -> "lr".
std::string initials(std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (i == 0 || word[i - 1] == '_') out += word[i];
  }
  return out;
}

// The known key an unknown one most likely meant, or empty: a sibling spelled
// alike, the same name in another section, a sibling one name contains
// ("batch_size", "num_workers"), or a sibling abbreviated by the initials.
std::string_view nearest_key(std::string_view key) {
  const std::string_view parent = parent_of(key), leaf = leaf_of(key);
  std::vector<std::string_view> siblings;
  for (const Rule& r : rules()) {
    if (parent_of(r.key) == parent) siblings.push_back(r.key);
  }
  std::string_view best;
  // A sibling is accepted at distance up to max(2, leaf length / 3), and ties keep the earlier
  // row. Example: "train.epoch" allows distance 2 and finds "train.epochs" at 1.
  std::size_t best_distance = std::max<std::size_t>(2, leaf.size() / 3) + 1;
  for (std::string_view s : siblings) {
    const std::size_t d = edit_distance(leaf, leaf_of(s));
    if (d < best_distance) best = s, best_distance = d;
  }
  if (!best.empty()) return best;
  // Only when no sibling is close: the same leaf in another section, so "train.nms_iou" points to
  // "infer.nms_iou".
  for (const Rule& r : rules()) {
    if (leaf_of(r.key) == leaf) return r.key;
  }
  for (std::string_view s : siblings) {
    const std::string_view other = leaf_of(s);
    const std::string_view shorter = other.size() < leaf.size() ? other : leaf;
    const std::string_view longer = other.size() < leaf.size() ? leaf : other;
    // The shorter leaf must have at least three characters and appear within the longer one;
    // siblings are tried in table order and the first hit wins.
    if (shorter.size() >= 3 && longer.find(shorter) != std::string_view::npos) return s;
  }
  const std::string abbreviation = initials(leaf);
  // At least two initials are needed, so a one-word leaf is never matched this way;
  // "learning_rate" gives "lr", which starts "lr0".
  if (abbreviation.size() >= 2) {
    for (std::string_view s : siblings) {
      if (leaf_of(s).starts_with(abbreviation)) return s;
    }
  }
  return {};
}

std::string unknown_key(std::string_view key) {
  const std::string_view nearest = nearest_key(key);
  if (!nearest.empty()) return fmt::format("unknown key '{}' (did you mean '{}'?)", key, nearest);
  // With no guess, the message lists every known leaf under the same parent, in table order.
  const std::string_view parent = parent_of(key);
  std::string known;
  for (const Rule& r : rules()) {
    if (parent_of(r.key) != parent) continue;
    known += (known.empty() ? "" : ", ") + std::string(leaf_of(r.key));
  }
  if (parent.empty()) return fmt::format("unknown key '{}'; the top-level keys are {}", key, known);
  return fmt::format("unknown key '{}'; the keys of '{}' are {}", key, parent, known);
}

// Unknown keys, at any depth below the mappings that hold known keys.
void refuse_unknown_keys(const RunConfig& run, const json& map, const std::string& prefix) {
  for (const auto& [name, value] : map.items()) {
    const std::string key = prefix.empty() ? name : prefix + "." + name;
    const Rule* rule = rule_of(key);
    if (rule == nullptr) fail(run, unknown_key(key));
    // Recursion goes only into values of mapping keys that are objects: the contents of an any key
    // such as infer.class_conf are never looked into, and a mapping key holding a non-object is
    // left for check_values to report.
    if (rule->kind == Kind::mapping && value.is_object()) refuse_unknown_keys(run, value, key);
  }
}

std::string number_text(double v) { return fmt::format("{}", v); }

// "an integer of at least 1", "a number in [0, 1)", ...
std::string expectation(const Rule& r) {
  switch (r.kind) {
    case Kind::mapping:
      return "a mapping";
    case Kind::path:
      return "a path";
    case Kind::boolean:
      return "true or false";
    case Kind::choice: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < r.choices.size(); ++i)
        out += fmt::format("{}\"{}\"", i ? ", " : "", r.choices[i]);
      return out;
    }
    case Kind::integer:
      // The step test comes first, so train.img_size is described as a multiple of 32 without its
      // lower bound.
      if (r.step > 1) return fmt::format("a positive multiple of {}", r.step);
      if (r.hi < INF)
        return fmt::format("an integer from {} to {}", number_text(r.lo), number_text(r.hi));
      return fmt::format("an integer of at least {}", number_text(r.lo));
    case Kind::number:
      if (r.lo == -INF && r.hi == INF) return "a number";
      if (r.hi == INF) {
        return fmt::format("a number {} {}", r.lo_open ? "above" : "of at least",
                           number_text(r.lo));
      }
      return fmt::format("a number in {}{}, {}{}", r.lo_open ? "(" : "[", number_text(r.lo),
                         number_text(r.hi), r.hi_open ? ")" : "]");
    case Kind::any:
      break;
  }
  return "";
}

// A value as the file shows it ("fast", 2.5, nan, true).
std::string value_text(const json& v) {
  // Floats go through repr_float, so values such as nan, which JSON has no text for, appear as
  // written.
  return v.is_number_float() ? utils::repr_float(v.get<double>()) : v.dump();
}

bool within(const Rule& r, double v) {
  return (r.lo_open ? v > r.lo : v >= r.lo) && (r.hi_open ? v < r.hi : v <= r.hi);
}

bool accepts(const Rule& r, const json& v) {
  switch (r.kind) {
    case Kind::mapping:
      return v.is_object();
    case Kind::path:
      return v.is_string() && !v.get<std::string>().empty();
    case Kind::boolean:
      return v.is_boolean();
    case Kind::choice:
      return v.is_string() &&
             std::find(r.choices.begin(), r.choices.end(), v.get<std::string>()) != r.choices.end();
    case Kind::integer: {
      if (!v.is_number_integer()) return false;
      const std::int64_t i = v.get<std::int64_t>();
      // Bounds are compared as doubles and the step needs an exact multiple: img_size 640 passes,
      // 650 fails.
      return within(r, static_cast<double>(i)) && i % r.step == 0;
    }
    case Kind::number:
      // NaN and infinities are refused before the bounds; an integer is also accepted for a number
      // key, since is_number covers both.
      return v.is_number() && std::isfinite(v.get<double>()) && within(r, v.get<double>());
    case Kind::any:
      return true;
  }
  return false;
}

// Every value against its rule. A null value below the top level stands for the
// default and is dropped, so that every reader sees the key as absent.
void check_values(const RunConfig& run, json& map, const std::string& prefix) {
  for (auto it = map.begin(); it != map.end();) {
    const std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    // Unchecked because refuse_unknown_keys has already rejected every key without a rule over the
    // same document, and both walks recurse into the same mappings.
    const Rule& rule = *rule_of(key);
    json& value = it.value();
    if (value.is_null()) {
      // A top-level null stays, since path_entry has already read those keys and treats null as
      // absent. Below the top level, erase returns the next iterator, so the loop must not advance
      // again.
      it = prefix.empty() ? std::next(it) : map.erase(it);
      continue;
    }
    if (!accepts(rule, value)) {
      // YAML reads a bare off as false.
      const char* hint = rule.kind == Kind::choice && value.is_boolean()
                             ? " (quote it: a bare off or yes is read as true or false)"
                             : "";
      fail(run,
           fmt::format("{} must be {}, got {}{}", key, expectation(rule), value_text(value), hint));
    }
    if (rule.kind == Kind::mapping) check_values(run, value, key);
    ++it;
  }
}

// ---- End of the keys --------------------------------------------------------------------------

std::string path_entry(const RunConfig& run, const char* key, const char* fallback) {
  // Relative paths are resolved against the configuration file's folder: with run.path
  // "cfg/a.yaml" and data "d/m.json" the result is the absolute form of "cfg/d/m.json". A null
  // fallback makes the key required.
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
  // operator[] inserts a null when the key is absent, which becomes an empty object; a present
  // non-mapping value fails.
  json& v = parent[key];
  if (v.is_null()) v = json::object();
  if (!v.is_object()) fail(run, fmt::format("'{}' must be a mapping", name));
  return v;
}

}  // namespace

RunConfig read_run_config(const std::string& path) {
  RunConfig run;
  run.path = path;
  // A key written twice would leave one of its values unused without a word.
  run.config = utils::load_yaml(path, {.refuse_repeated_keys = true});
  if (!run.config.is_object()) fail(run, "the run configuration must be a mapping");
  // A misspelt key would silently train with the default.
  refuse_unknown_keys(run, run.config, "");
  for (const char* key : {"train", "model"}) {
    if (!run.config.contains(key)) fail(run, fmt::format("missing section '{}'", key));
    // The key must be present, but a null value passes here and becomes an empty mapping.
    mapping(run, run.config, key, key);
  }
  // infer is optional: absent or null, it becomes an empty mapping so that readers can index it.
  mapping(run, run.config, "infer", "infer");
  // The trainer indexes these without defaults; name the file rather than a bare key.
  for (const char* key : {"lr0", "weight_decay"}) {
    const json& train = run.config["train"];
    // Null counts as missing here, because check_values would later drop it and leave the trainer
    // without the key.
    if (!train.contains(key) || train[key].is_null()) {
      fail(run, fmt::format("missing key 'train.{}' (a number)", key));
    }
  }
  // A non-string or empty path fails in path_entry with its own message, before check_values sees
  // it.
  run.taxonomy = path_entry(run, "taxonomy", nullptr);
  run.data = path_entry(run, "data", nullptr);
  run.run_dir = path_entry(run, "run_dir", "runs/train");
  // Runs last, so that the required-key checks above see nulls before they are dropped below the
  // top level.
  check_values(run, run.config, "");
  return run;
}

void settle_model(RunConfig& run, std::int64_t num_categories, std::int64_t num_keypoints) {
  json& model = run.config["model"];
  // The document is edited in place: with 11 categories and nc absent or null, nc becomes 11,
  // while an nc of 10 fails.
  if (!model.contains("nc") || model["nc"].is_null()) {
    model["nc"] = num_categories;
  } else if (!model["nc"].is_number_integer() ||
             model["nc"].get<std::int64_t>() != num_categories) {
    fail(run, fmt::format("model.nc is {} but the label space {} has {} categories",
                          model["nc"].dump(), run.taxonomy, num_categories));
  }
  json& tasks = mapping(run, model, "tasks", "model.tasks");
  json& kpt = mapping(run, tasks, "keypoint", "model.tasks.keypoint");
  // The tasks and keypoint mappings are created even when the task is off; py_truthy decides
  // whether it is on, and only then is num_kpts filled or checked.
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
  // at() needs the section to exist; read_run_config guarantees train, model and infer.
  const json& s = run.config.at(section);
  auto it = s.find(key);
  if (it == s.end() || it->is_null()) return fallback;
  try {
    // A conversion error from py_int is reported with the dotted key and the file.
    return utils::py_int(*it);
  } catch (const Error&) {
    fail(run, fmt::format("{}.{} must be an integer, got {}", section, key, it->dump()));
  }
}

}  // namespace nemrak::app
