#pragma once
// The VEXA "for images 1.1" XML export, read into one record per image.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nemrak/data/parsers/xml_tree.hpp"
#include "nemrak/data/schema.hpp"

namespace nemrak::data {
class Taxonomy;
}

namespace nemrak::data::parsers {

// One record per `image` element, in document order. Recoverable problems are
// warned once per distinct message after the whole file, as
// "{xml_path}: {msg} (x{n})"; a failed parse warns nothing.
std::vector<ImageRecord> parse_vexa(const std::string& xml_path, const Taxonomy& taxonomy,
                                    const std::string& images_root);

namespace detail {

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

}  // namespace detail

}  // namespace nemrak::data::parsers
