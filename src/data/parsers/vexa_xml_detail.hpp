#pragma once
// Internals of the VEXA XML reader that tests and the format dispatch reach:
// shape decoding, and the reading of a document already parsed.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nemrak/data/parsers/vexa_xml.hpp"
#include "nemrak/data/parsers/xml_tree.hpp"

namespace nemrak::data::parsers::detail {

// Counted recoverable problems of one file, by message (iterates in code-point order).
using Issues = std::map<std::string, int, std::less<>>;

inline constexpr std::array<std::string_view, 5> SHAPES{"box", "polygon", "polyline", "points",
                                                        "skeleton"};

// "x,y;x,y;..." into points; ValueError on a null or malformed text.
Points parse_points(std::optional<std::string_view> attr);
// A copy with x limited to [0, w] and y to [0, h].
Points clamp_xy(const Points& pts, int w, int h);
// Fills one shape element into `inst`; true exactly when a polygon ring with
// fewer than 3 points was dropped.
bool fill_shape(Instance& inst, const XmlElement& el, std::int64_t cid, const Taxonomy& taxonomy,
                int w, int h, Issues& issues, std::string_view xml_path, std::string_view image);

// parse_vexa of the document whose root is `root`, read from `xml_path`.
std::vector<ImageRecord> read_vexa(const XmlElement& root, const std::string& xml_path,
                                   const Taxonomy& taxonomy, const std::string& images_root);

}  // namespace nemrak::data::parsers::detail
