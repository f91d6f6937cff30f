#pragma once
// Ids of the labels a reader has met, by their text as written: the label
// space's lookups never change, so each distinct text is resolved (and its key
// built) once per read. Unknown labels are not kept: the label space counts
// (or refuses) each meeting.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nemrak::data::parsers::detail {

class KnownIds {
 public:
  // The id kept for `label`; else resolve()'s, kept when there is one.
  template <class Resolve>
  std::optional<std::int64_t> get(std::string_view label, Resolve&& resolve) {
    if (auto it = ids_.find(label); it != ids_.end()) return it->second;
    std::optional<std::int64_t> id = resolve();
    if (id) ids_.emplace(label, *id);
    return id;
  }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> ids_;
};

}  // namespace nemrak::data::parsers::detail
