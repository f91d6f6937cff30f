/*
 * Reads a YAML data manifest that lists annotation sources, checks each entry, and turns entries
 * into SourceSpec values whose paths are resolved against the manifest's own directory.
 * load_one_source then parses one spec's annotation file and prefixes every image id with the
 * source name. load_sources chains the two steps. read_source_specs returns only after the whole
 * manifest has passed its checks, so a bad entry anywhere fails before any annotation file is
 * parsed. Provides flags are reached by key through a member pointer, so reads and writes share
 * one key table.
 */
#include "nemrak/data/sources.hpp"

#include "sources_detail.hpp"

#include <algorithm>
#include <set>

#include "nemrak/data/parsers/parse_any.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/paths.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/pyjson.hpp"
#include "nemrak/utils/warn.hpp"
#include "nemrak/utils/yaml.hpp"

namespace nemrak::data {

using json = nlohmann::ordered_json;

namespace {

// Maps a provides key to the Provides member it names; any other key raises KeyError, so at() with
// a misspelled key fails instead of returning a default.
bool Provides::*flag(std::string_view key) {
  if (key == "rect") return &Provides::rect;
  if (key == "polygon") return &Provides::polygon;
  if (key == "keypoint") return &Provides::keypoint;
  if (key == "polyline") return &Provides::polyline;
  if (key == "tag") return &Provides::tag;
  throw KeyError(std::string(key));
}

// str() of a scalar taken as text (a number in decimal).
std::string text_of(const json& v) {
  // Scalars that the YAML loader keeps as special values are rendered from their own text; for a
  // timestamp, the character at index 10, just past the ten-character date part, is overwritten.
  if (auto special = utils::yaml_special_text(v)) {
    // str() of a datetime separates date and time by a blank, not "T".
    if (v.get_binary().subtype() == utils::YAML_TIMESTAMP && special->size() > 10)
      (*special)[10] = ' ';
    return *special;
  }
  return utils::text_form(v);
}

// Copies any range of string-like keys into strings, here so PROVIDE_KEYS can be handed to
// list_form.
std::vector<std::string> names(const auto& keys) {
  return std::vector<std::string>(keys.begin(), keys.end());
}

// The entries of `sources` as a for loop over it would visit them: a list's
// items; a mapping's keys or a text's characters, which are no mapping, so only
// whether there is a first one matters.
const json& entries_of(const json& sources, const std::string& where) {
  // For a mapping or a text, the loop visits this single null entry, which the mapping check then
  // rejects as "sources[0] is not a mapping".
  static const json one_item = json::array({nullptr});
  if (sources.is_array()) return sources;
  if (sources.is_object() || sources.is_string()) return one_item;
  // Numbers, booleans and other scalars end here with a TypeError.
  utils::raise<TypeError>("{}: 'sources' must be a list, got {}", where, text_of(sources));
}

}  // namespace

// Goes through flag(), so an unknown key raises KeyError for reads and writes alike.
bool Provides::at(std::string_view key) const { return this->*flag(key); }

bool& Provides::at(std::string_view key) { return this->*flag(key); }

std::string detail::resolve(std::string_view base, std::string_view p) {
  return utils::normpath(utils::path_join(base, p));
}

std::vector<SourceSpec> read_source_specs(const std::string& data_yaml_path) {
  const std::string& where = data_yaml_path;
  json doc = utils::load_yaml(data_yaml_path);
  // A falsy document, such as an empty file, becomes an empty mapping, so it fails at the
  // 'sources' check rather than at the mapping check.
  if (!utils::py_truthy(doc)) doc = json::object();
  NEMRAK_CHECK(doc.is_object(), TypeError, "{}: the manifest must be a mapping", where);
  const json sources = doc.contains("sources") ? doc["sources"] : json();
  NEMRAK_CHECK(utils::py_truthy(sources), ValueError, "{}: no 'sources' list", where);
  // base is the manifest's absolute directory; each entry's path and images_root are joined to it
  // by detail::resolve.
  const std::string base = utils::dirname(utils::abspath(data_yaml_path));

  std::vector<SourceSpec> specs;
  // seen holds the names already taken; insert reports false for a repeat, which raises
  // ValueError.
  std::set<std::string> seen;
  const json& entries = entries_of(sources, where);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json& entry = entries[i];
    const std::string at = fmt::format("{}: sources[{}]", where, i);
    NEMRAK_CHECK(entry.is_object(), ValueError, "{} is not a mapping", at);
    std::vector<std::string> missing;
    // Every absent key is collected first, so one message reports all of them in REQUIRED order.
    for (std::string_view key : detail::REQUIRED)
      if (!entry.contains(key)) missing.emplace_back(key);
    NEMRAK_CHECK(missing.empty(), ValueError,
                 "{} missing required keys {} (provides is explicit, never inferred)", at,
                 utils::list_form(missing));
    // The name is rendered through text_of, so a numeric name 7 becomes "7" and collides with a
    // text name "7".
    std::string name = text_of(entry["name"]);
    NEMRAK_CHECK(seen.insert(name).second, ValueError, "{}: duplicate source name {}", where,
                 utils::repr_str(name));
    const json& provides = entry["provides"];
    NEMRAK_CHECK(provides.is_object(), ValueError, "{}.provides must be a mapping", at);
    std::vector<std::string> unknown;
    // Keys outside PROVIDE_KEYS are rejected; a PROVIDE_KEYS key that is absent leaves its flag as
    // the empty braces below initialise it.
    for (const auto& [key, value] : provides.items())
      if (std::find(PROVIDE_KEYS.begin(), PROVIDE_KEYS.end(), key) == PROVIDE_KEYS.end())
        unknown.push_back(key);
    NEMRAK_CHECK(unknown.empty(), ValueError, "{}.provides has unknown keys {} (allowed: {})", at,
                 utils::list_form(unknown), utils::list_form(names(PROVIDE_KEYS)));

    SourceSpec spec{name,
                    detail::resolve(base, text_of(entry["path"])),
                    detail::resolve(base, text_of(entry["images_root"])),
                    text_of(entry["split"]),
                    {}};
    // Each flag that is present takes the truthiness of its value.
    for (std::string_view key : PROVIDE_KEYS)
      if (auto it = provides.find(key); it != provides.end())
        spec.provides.at(key) = utils::py_truthy(*it);
    specs.push_back(std::move(spec));
  }
  return specs;
}

SourceData load_one_source(const SourceSpec& spec, const Taxonomy& taxonomy) {
  std::vector<ImageRecord> records = parsers::parse_any(spec.path, taxonomy, spec.images_root);
  // An empty result only warns; the source is still returned with no records.
  if (records.empty())
    warn("source " + utils::repr_str(spec.name) + " (" + spec.path +
         ") parsed to ZERO images \u2014 check the annotation file and format");
  for (ImageRecord& record : records) {
    // The source-name prefix keeps ids from different sources apart; for example, image "17" of
    // source "a" becomes "a/17".
    record.image_id = spec.name + "/" + record.image_id;
    // When the source provides tags, a record without a tag vector gets an all-zero vector sized
    // to the taxonomy's tag count, so every record of that source carries tags.
    if (spec.provides.tag && !record.tags) record.tags = taxonomy.empty_tags();
  }
  return SourceData{spec.name, spec.split, std::move(records), spec.provides};
}

std::vector<SourceData> load_sources(const std::string& data_yaml_path, const Taxonomy& taxonomy) {
  std::vector<SourceData> out;
  for (const SourceSpec& spec : read_source_specs(data_yaml_path))
    out.push_back(load_one_source(spec, taxonomy));
  return out;
}

}  // namespace nemrak::data
