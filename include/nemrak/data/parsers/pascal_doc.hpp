#pragma once
// VOC style annotations, one XML file per image, read into box-only records.
#include <string>
#include <vector>

#include "nemrak/data/schema.hpp"

namespace nemrak::data {
class Taxonomy;
}

namespace nemrak::data::parsers {

// One per-image file. Its record's tags stay null.
ImageRecord parse_voc_file(const std::string& xml_path, const Taxonomy& taxonomy,
                           const std::string& images_root);

// Every "*.xml" entry of `xml_dir` (not recursive), in code-point order of the
// names; the first failing file fails the call.
std::vector<ImageRecord> parse_voc(const std::string& xml_dir, const Taxonomy& taxonomy,
                                   const std::string& images_root);

}  // namespace nemrak::data::parsers
