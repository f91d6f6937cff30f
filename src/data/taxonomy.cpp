/*
 * Builds a taxonomy of categories and tags from a YAML spec: it checks each entry, fills defaults
 * and maps every normalised name and alias to an index. Each category is defaulted and stored,
 * then its labels are registered, then its flip pairs are validated; tags follow; last,
 * _build_info precomputes flip indices, polyline flags and sigmas per category. Lookups resolve
 * labels by normalised key. When ignore_unknown is set, a miss is counted under a mutex instead of
 * raising, so const lookups may run from several threads. Copies take the other object's counts
 * through its locking accessor.
 */
#include "nemrak/data/taxonomy.hpp"

#include <set>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/pyjson.hpp"
#include "nemrak/utils/text.hpp"
#include "nemrak/utils/yaml.hpp"

namespace nemrak::data {

using json = nlohmann::ordered_json;
using utils::repr_str;

namespace detail {

// Uses at(), which throws on an absent key; callers reach it only after the constructor has filled
// the list defaults.
const json& require_list(const json& entry, const char* key, const std::string& where) {
  const json& v = entry.at(key);
  NEMRAK_CHECK(v.is_array(), TypeError, "{}: {} must be a list, got {}", where, repr_str(key),
               utils::py_type_name(v));
  return v;
}

const json& require_mapping(const json& v, const std::string& where) {
  NEMRAK_CHECK(v.is_object(), TypeError, "{} must be a mapping, got {}", where,
               utils::py_type_name(v));
  return v;
}

// The list under `key` of the document; a missing key means an empty list.
json top_list(const json& spec, const char* key) {
  // A present value that is not a list raises TypeError naming the key.
  auto it = spec.find(key);
  if (it == spec.end()) return json::array();
  NEMRAK_CHECK(it->is_array(), TypeError, "{} must be a list, got {}", repr_str(key),
               utils::py_type_name(*it));
  return *it;
}

// The name first, then each alias, handed to `add` one at a time: a label is
// checked to be a text only when its turn comes, so an earlier label's clash is
// reported before a later label's fault.
template <class Add>
void for_each_label(const json& entry, const std::string& where, Add add) {
  auto name = entry.find("name");
  // The name is checked before any alias, so an entry with no name fails here even if its aliases
  // are also malformed.
  NEMRAK_CHECK(name != entry.end(), KeyError, "{} has no 'name'", where);
  NEMRAK_CHECK(name->is_string(), TypeError, "{}: name must be a string, got {}", where,
               utils::py_type_name(*name));
  add(name->get<std::string>());
  for (const json& alias : require_list(entry, "aliases", where)) {
    NEMRAK_CHECK(alias.is_string(), TypeError, "{}: aliases must be strings, got {}", where,
                 utils::py_type_name(alias));
    add(alias.get<std::string>());
  }
}

// A flip-pair index as decimal text (an integer of any size); TypeError otherwise.
std::string index_text(const json& v, const std::string& name) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, so a
  // large unsigned index is not read back as a negative int64.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  // Integers too large for 64 bits stay as binary values of subtype YAML_BIGINT; their text is
  // used as written.
  if (v.is_binary() && v.get_binary().subtype() == utils::YAML_BIGINT)
    return *utils::yaml_special_text(v);
  utils::raise<TypeError>("category {}: flip pair indices must be integers, got {}", repr_str(name),
                          utils::py_type_name(v));
}

}  // namespace detail

Taxonomy::Taxonomy(const json& spec, bool ignore_unknown) : ignore_unknown_(ignore_unknown) {
  detail::require_mapping(spec, "taxonomy spec");
  json cats = detail::top_list(spec, "categories");
  for (std::size_t i = 0; i < cats.size(); ++i) {
    // A category's id is its position in the "categories" list.
    const auto cid = static_cast<std::int64_t>(i);
    const std::string where = fmt::format("categories[{}]", i);
    json cat = detail::require_mapping(cats[i], where);
    // Defaults are written into the copy cat, so the checks below and spec_dict see them.
    for (const char* key : {"aliases", "keypoints", "flip_pairs"})
      if (!cat.contains(key)) cat[key] = json::array();
    if (!cat.contains("is_polyline")) cat["is_polyline"] = false;
    // A "keypoints" value that is no list fails later, in the flip-pair check,
    // after the labels have been mapped.
    const json& keypoints = cat["keypoints"];
    const std::size_t k = keypoints.is_array() ? keypoints.size() : 0;
    auto sigmas = cat.find("kpt_sigmas");
    // Missing, null or empty sigmas with k keypoints become k copies of 0.05; for example, 3
    // keypoints give [0.05, 0.05, 0.05]. A nonempty list of another length is kept as given.
    if (k > 0 &&
        (sigmas == cat.end() || sigmas->is_null() || (sigmas->is_array() && sigmas->empty())))
      cat["kpt_sigmas"] = json(std::vector<double>(k, 0.05));
    categories_.push_back(cat);
    detail::for_each_label(cat, where, [&](const std::string& label) {
      // A label repeated within one category, such as an alias equal to the name, passes because
      // it maps to the same cid; one already held by another category raises ValueError.
      auto [it, added] = _cat_lookup.emplace(utils::norm_key(label), cid);
      NEMRAK_CHECK(added || it->second == cid, ValueError, "alias {} maps to two categories",
                   repr_str(label));
    });
    _validate_flip_pairs(cat);
  }
  json tag_list = detail::top_list(spec, "tags");
  for (std::size_t i = 0; i < tag_list.size(); ++i) {
    const std::string where = fmt::format("tags[{}]", i);
    json tag = detail::require_mapping(tag_list[i], where);
    if (!tag.contains("aliases")) tag["aliases"] = json::array();
    tags_.push_back(tag);
    // A label already held by an earlier tag passes to this one.
    detail::for_each_label(tag, where, [&](const std::string& label) {
      // Plain assignment, so a later tag silently takes over a shared label.
      _tag_lookup[utils::norm_key(label)] = static_cast<std::int64_t>(i);
    });
  }
  // Runs only after every entry has passed its checks, so _build_info can index flip pairs without
  // checking them again.
  _build_info();
}

void Taxonomy::_build_info() {
  info_.reserve(categories_.size());
  for (const json& cat : categories_) {
    CategoryInfo info;
    // Starts from the identity and swaps each pair; for example, 3 keypoints with pair [0,2] give
    // flip [2,1,0].
    info.flip.resize(cat.at("keypoints").size());
    for (std::size_t i = 0; i < info.flip.size(); ++i) info.flip[i] = static_cast<std::int64_t>(i);
    for (const json& pair : cat.at("flip_pairs")) {
      // _validate_flip_pairs has already ensured both indices are in range and used in at most one
      // pair.
      const auto a = pair[0].get<std::int64_t>(), b = pair[1].get<std::int64_t>();
      info.flip[static_cast<std::size_t>(a)] = b;
      info.flip[static_cast<std::size_t>(b)] = a;
    }
    info.is_polyline = utils::py_truthy(cat.at("is_polyline"));
    auto it = cat.find("kpt_sigmas");
    // Missing or null sigmas can occur only for a category with no keypoints, since others got
    // defaults, and yield an empty vector.
    if (it == cat.end() || it->is_null()) {
      info.sigmas.emplace();
    } else if (it->is_array()) {
      // A failed conversion leaves sigmas as nullopt, and so does a value that is neither null nor
      // a list; kpt_sigmas() reports the error later.
      try {
        std::vector<float> sigmas;
        sigmas.reserve(it->size());
        for (const json& v : *it) sigmas.push_back(static_cast<float>(utils::py_float(v)));
        info.sigmas = std::move(sigmas);
      } catch (const Error&) {
        // Left unset: kpt_sigmas() raises the conversion error when asked.
      }
    }
    info_.push_back(std::move(info));
  }
}

Taxonomy Taxonomy::from_yaml(const std::string& path, bool ignore_unknown) {
  return Taxonomy(utils::load_yaml(path), ignore_unknown);
}

// The other's counts are read through unknown_counts(), which locks its mutex; the mutex itself is
// not copied.
Taxonomy::Taxonomy(const Taxonomy& other)
    : categories_(other.categories_),
      tags_(other.tags_),
      info_(other.info_),
      ignore_unknown_(other.ignore_unknown_),
      _cat_lookup(other._cat_lookup),
      _tag_lookup(other._tag_lookup),
      unknown_counts_(other.unknown_counts()) {}

Taxonomy& Taxonomy::operator=(const Taxonomy& other) {
  if (this == &other) return *this;
  // The other's counts are taken under its lock before anything is assigned; this object's lock is
  // held only for the final write, so the two mutexes are never held at once.
  auto counts = other.unknown_counts();
  categories_ = other.categories_;
  tags_ = other.tags_;
  info_ = other.info_;
  ignore_unknown_ = other.ignore_unknown_;
  _cat_lookup = other._cat_lookup;
  _tag_lookup = other._tag_lookup;
  std::lock_guard lock(counts_mutex_);
  unknown_counts_ = std::move(counts);
  return *this;
}

std::map<std::string, std::int64_t> Taxonomy::unknown_counts() const {
  std::lock_guard lock(counts_mutex_);
  return unknown_counts_;
}

// Checks that keypoints is a list of text and that the flip pairs are pairs of distinct, in-range
// indices, with no index in two pairs.
void Taxonomy::_validate_flip_pairs(const json& cat) {
  const std::string name = cat.at("name").get<std::string>();
  const std::string where = fmt::format("category {}", repr_str(name));
  const json& names = detail::require_list(cat, "keypoints", where);
  // Readers look keypoint names up as text; anything else would only fail there.
  for (std::size_t i = 0; i < names.size(); ++i) {
    NEMRAK_CHECK(names[i].is_string(), ValueError, "{}: keypoints[{}] must be text, got {}", where,
                 i, utils::py_type_name(names[i]));
  }
  const auto k = static_cast<std::int64_t>(names.size());
  std::set<std::int64_t> used;
  for (const json& pair : detail::require_list(cat, "flip_pairs", where)) {
    NEMRAK_CHECK(pair.is_array() && pair.size() == 2, ValueError,
                 "{}: flip pair must be a list of two indices", where);
    // index_text raises TypeError for a non-integer before any range check, and gives text even
    // for huge values, so the message shows the indices as written.
    std::string a_text = detail::index_text(pair[0], name);
    std::string b_text = detail::index_text(pair[1], name);
    // A YAML big integer is no json number and fails here. With k = 4, a pair [1,4] or [-1,2]
    // fails.
    auto in_range = [k](const json& v) {
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() < static_cast<std::uint64_t>(k);
      return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() < k;
    };
    // Comparing texts rejects a keypoint paired with itself, such as [2,2].
    NEMRAK_CHECK(in_range(pair[0]) && in_range(pair[1]) && a_text != b_text, ValueError,
                 "{}: bad flip pair ({},{})", where, a_text, b_text);
    const auto a = pair[0].get<std::int64_t>(), b = pair[1].get<std::int64_t>();
    // Each index may appear in only one pair; [0,1] followed by [1,2] raises.
    NEMRAK_CHECK(!used.count(a) && !used.count(b), ValueError, "{}: flip_pairs not an involution",
                 where);
    used.insert(a);
    used.insert(b);
  }
}

std::optional<std::int64_t> Taxonomy::_resolve(
    const std::unordered_map<std::string, std::int64_t>& lookup, std::string_view name,
    std::string_view kind, std::string_view context) const {
  // Both the stored labels and the query go through norm_key, so matching follows that
  // normalisation.
  if (auto it = lookup.find(utils::norm_key(name)); it != lookup.end()) return it->second;
  if (ignore_unknown_) {
    // The count key uses the raw, unnormalised name, so differently written misses are counted
    // apart.
    std::string key = std::string(kind) + ":" + std::string(name);
    std::lock_guard lock(counts_mutex_);
    ++unknown_counts_[key];
    return std::nullopt;
  }
  utils::raise<UnknownLabelError>(
      "unknown {} label {} ({}); add it (or an alias) to taxonomy.yaml, or pass ignore_unknown",
      kind, repr_str(name), context);
}

std::optional<std::int64_t> Taxonomy::category_id(std::string_view name,
                                                  std::string_view context) const {
  return _resolve(_cat_lookup, name, "category", context);
}

std::optional<std::int64_t> Taxonomy::tag_id(std::string_view name,
                                             std::string_view context) const {
  return _resolve(_tag_lookup, name, "tag", context);
}

// IndexError for any cid outside [0, num_categories()); the accessors below call this for its
// range check.
const json& Taxonomy::_category(std::int64_t cid) const {
  NEMRAK_CHECK(cid >= 0 && cid < num_categories(), IndexError,
               "category id {} out of range for {} categories", cid, num_categories());
  return categories_[static_cast<std::size_t>(cid)];
}

const std::vector<std::int64_t>& Taxonomy::flip_index(std::int64_t cid) const {
  _category(cid);  // range check
  return info_[static_cast<std::size_t>(cid)].flip;
}

const json& Taxonomy::kpt_names(std::int64_t cid) const { return _category(cid).at("keypoints"); }

// sigmas is unset only when kpt_sigmas was neither null nor a list, or held an entry py_float
// rejects; this path re-raises that specific error lazily.
const std::vector<float>& Taxonomy::kpt_sigmas(std::int64_t cid) const {
  const json& cat = _category(cid);
  const auto& sigmas = info_[static_cast<std::size_t>(cid)].sigmas;
  if (sigmas) return *sigmas;
  const json& value = cat.at("kpt_sigmas");
  NEMRAK_CHECK(value.is_array(), TypeError, "category {}: kpt_sigmas must be a list, got {}",
               repr_str(cat.at("name").get<std::string>()), utils::py_type_name(value));
  for (const json& v : value) utils::py_float(v);         // raises the conversion error
  throw ValueError("kpt_sigmas: not a list of numbers");  // unreachable: some entry failed above
}

bool Taxonomy::is_polyline(std::int64_t cid) const {
  _category(cid);  // range check
  return info_[static_cast<std::size_t>(cid)].is_polyline;
}

// One zero per tag, in tag order.
std::vector<float> Taxonomy::empty_tags() const { return std::vector<float>(tags_.size(), 0.0f); }

// Returns the defaulted category and tag mappings, not the spec as loaded.
json Taxonomy::spec_dict() const {
  json out = json::object();
  out["categories"] = json(categories_);
  out["tags"] = json(tags_);
  return out;
}

}  // namespace nemrak::data
