#pragma once
// Writes per-image results as one VEXA "for images 1.1" XML file, which the
// annotation tool loads as pre-labels and the VEXA reader reads back.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nemrak/export/writers.hpp"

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

namespace detail {
// "x1,y1;x2,y2;..." with each coordinate clamped to the image and two
// decimals; `where` names the geometry in errors.
std::string pts_attr(const nlohmann::ordered_json& points, std::int64_t w, std::int64_t h,
                     const std::string& image, const std::string& where);
// Appends <attribute name="score"> holding the score with four decimals.
void score_attr(XmlElement& el, double score);
}  // namespace detail

}  // namespace nemrak::exporters
