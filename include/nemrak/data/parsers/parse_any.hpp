#pragma once
// The annotation reader for a path: a ".json" file is COCO, an ".xml" file is
// VEXA or per-image VOC by its root element, a directory holds VOC files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nemrak/data/schema.hpp"

namespace nemrak::data {
class Taxonomy;
}

namespace nemrak::data::parsers {

// The records of the annotations at `path`; ValueError
// "{path}: unsupported annotation path" for anything else.
std::vector<ImageRecord> parse_any(const std::string& path, const Taxonomy& taxonomy,
                                   const std::string& images_root);

namespace detail {
// The name of the root element of an XML document held in `head` (the start
// of the file), skipping a BOM, the declaration, comments, processing
// instructions and a DOCTYPE. nullopt when `head` ends before the root's name
// does; empty when text stands before any element.
std::optional<std::string> xml_root_name(std::string_view head);
}  // namespace detail

}  // namespace nemrak::data::parsers
