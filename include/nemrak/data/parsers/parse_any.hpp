#pragma once
// The annotation reader for a path: a ".json" file is COCO, an ".xml" file is
// VEXA or per-image VOC by its root element as the readers' XML layer finds it
// (a malformed file so rooted fails with its reader's error), a directory
// holds VOC files.
#include <string>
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

}  // namespace nemrak::data::parsers
