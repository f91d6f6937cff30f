#pragma once
// One YAML document, typed as PyYAML's safe_load types it (YAML 1.1 plain
// scalars, merge keys, last duplicate key wins), as ordered JSON.
//
// Two values have no JSON form and are carried as binary values whose bytes are
// their text: timestamps (ISO text, subtype YAML_TIMESTAMP) and integers beyond
// int64 (exact decimal text, subtype YAML_BIGINT).
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nemrak::utils {

inline constexpr std::uint8_t YAML_TIMESTAMP = 1;
inline constexpr std::uint8_t YAML_BIGINT = 2;

struct YamlOptions {
  // A key written twice in one mapping is a ValueError "{path}: line L, column C:
  // repeated key 'a.b'" instead of the last value winning.
  bool refuse_repeated_keys = false;
};

// Reads the file at `path` (UTF-8). OSError when it cannot be read or is no
// regular file; ValueError "{path}: ..." on invalid UTF-8, YAML syntax, several
// documents, an unsupported tag, an integer beyond Python's 4300 digits, or
// aliases and merges that would expand past max(100000, 100 x the nodes
// written). An empty file gives null.
nlohmann::ordered_json load_yaml(const std::string& path, const YamlOptions& options = {});
// The same for text in memory; `name` stands for the path in messages.
nlohmann::ordered_json load_yaml_text(std::string_view text, const std::string& name = "<string>",
                                      const YamlOptions& options = {});

// The text of a timestamp or big integer value; nullopt for any other value.
std::optional<std::string> yaml_special_text(const nlohmann::ordered_json& v);

}  // namespace nemrak::utils
