#pragma once
// COCO "instances" JSON: images, categories (resolved by name through the
// label space) and annotations with bbox, polygon segmentation and keypoints.
#include <string>
#include <vector>

#include "nemrak/data/schema.hpp"

namespace nemrak::data {
class Taxonomy;
}

namespace nemrak::data::parsers {

// One record per image, in the file's image order, instances in annotation
// order; tags stay null. Crowd regions become ignored instances with a box
// only. ValueError "{json_path}: ..." on a malformed file or non-finite number.
std::vector<ImageRecord> parse_coco(const std::string& json_path, const Taxonomy& taxonomy,
                                    const std::string& images_root);

}  // namespace nemrak::data::parsers
