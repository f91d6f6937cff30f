#pragma once
// Writes per-image results as one VEXA "for images 1.1" XML file, which the
// annotation tool loads as pre-labels and the VEXA reader reads back.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nemrak::exporters {

// Lowest tag probability written (inclusive).
inline constexpr double TAG_THRESHOLD = 0.5;

// Writes `results` (ImageResult maps in original-image pixels) to `path` and
// returns the path value. Non-empty `class_names` are listed in a meta labels
// block; `score_attr` adds each shape's score and each tag's probability as a
// child <attribute name="score">. Counted problems are warned after the write.
// Every coordinate, score and tag probability must be finite (ValueError
// naming the image and field); nothing is written when the call fails.
std::filesystem::path write_vexa_xml(const std::vector<nlohmann::ordered_json>& results,
                                     const std::filesystem::path& path,
                                     const std::vector<std::string>& class_names = {},
                                     bool score_attr = true);

}  // namespace nemrak::exporters
