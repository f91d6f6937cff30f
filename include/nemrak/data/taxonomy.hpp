#pragma once
// The label space: category ids, keypoint order, flip pairs, OKS sigmas and
// image-level tags, read from taxonomy.yaml. Every label that a reader meets is
// resolved here by name or alias under its label key (trimmed, lower-cased).
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nemrak/utils/errors.hpp"

namespace nemrak::data {

// A label the label space does not know (a KeyError, so key handlers catch it).
struct UnknownLabelError : KeyError {
  using KeyError::KeyError;
};

class Taxonomy {
 public:
  using json = nlohmann::ordered_json;

  // Builds and validates the label space from a parsed document (a mapping with
  // optional "categories" and "tags"); `spec` is not changed.
  explicit Taxonomy(const json& spec, bool ignore_unknown = false);
  // Loads one YAML document from `path` and constructs from it.
  static Taxonomy from_yaml(const std::string& path, bool ignore_unknown = false);

  Taxonomy(const Taxonomy& other);
  Taxonomy& operator=(const Taxonomy& other);

  // CategoryEntry / TagEntry maps in id order, defaults filled in.
  const std::vector<json>& categories() const { return categories_; }
  const std::vector<json>& tags() const { return tags_; }
  bool ignore_unknown() const { return ignore_unknown_; }
  // Snapshot of the skipped-label counts, keyed "{kind}:{name}".
  std::map<std::string, std::int64_t> unknown_counts() const;
  std::int64_t num_categories() const { return static_cast<std::int64_t>(categories_.size()); }
  std::int64_t num_tags() const { return static_cast<std::int64_t>(tags_.size()); }

  // Id of a label, or nullopt when unknown and ignore_unknown is set (counted);
  // otherwise UnknownLabelError. Safe to call from several threads.
  std::optional<std::int64_t> category_id(std::string_view name,
                                          std::string_view context = "") const;
  std::optional<std::int64_t> tag_id(std::string_view name, std::string_view context = "") const;

  // Row permutation of a horizontal flip (its own inverse), length K.
  const std::vector<std::int64_t>& flip_index(std::int64_t cid) const;
  // The category's "keypoints" list as stored (a JSON array).
  const json& kpt_names(std::int64_t cid) const;
  // "kpt_sigmas" as floats; empty when absent, null or empty. TypeError or
  // ValueError when the stored value is not a list of numbers.
  const std::vector<float>& kpt_sigmas(std::int64_t cid) const;
  // Truth value of "is_polyline" (absent or null is false).
  bool is_polyline(std::int64_t cid) const;
  // A fresh all-zero tag vector of length num_tags.
  std::vector<float> empty_tags() const;
  // {"categories": [...], "tags": [...]}: Taxonomy(spec_dict()) rebuilds it.
  json spec_dict() const;

 private:
  // Shared body of category_id and tag_id; `kind` is "category" or "tag".
  std::optional<std::int64_t> _resolve(const std::unordered_map<std::string, std::int64_t>& lookup,
                                       std::string_view name, std::string_view kind,
                                       std::string_view context) const;
  // Fails with ValueError on a pair out of range, a self-pair or a reused index.
  static void _validate_flip_pairs(const json& cat);

  // What the per-instance callers read of a category, typed once at
  // construction so that hot paths never walk the JSON entry.
  struct CategoryInfo {
    std::vector<std::int64_t> flip;
    bool is_polyline = false;
    std::optional<std::vector<float>> sigmas;  // none when "kpt_sigmas" is malformed
  };

  const json& _category(std::int64_t cid) const;
  void _build_info();

  std::vector<json> categories_;
  std::vector<json> tags_;
  std::vector<CategoryInfo> info_;
  bool ignore_unknown_ = false;
  std::unordered_map<std::string, std::int64_t> _cat_lookup;
  std::unordered_map<std::string, std::int64_t> _tag_lookup;

  mutable std::mutex counts_mutex_;
  mutable std::map<std::string, std::int64_t> unknown_counts_;
};

}  // namespace nemrak::data
