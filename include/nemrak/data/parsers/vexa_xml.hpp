#pragma once
// The VEXA "for images 1.1" XML export, read into one record per image.
#include <string>
#include <vector>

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

}  // namespace nemrak::data::parsers
