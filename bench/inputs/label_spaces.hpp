#pragma once
// The label spaces that read the generated XML sources, from the vocabularies
// their manifest lists: the VEXA file's labels (keypoint names on "person")
// and tags, and the VOC files' classes.
#include "nemrak/data/taxonomy.hpp"

namespace nemrak::bench {

inline data::Taxonomy::json xml_label_space(const data::Taxonomy::json& manifest) {
  data::Taxonomy::json spec = {{"categories", data::Taxonomy::json::array()},
                               {"tags", data::Taxonomy::json::array()}};
  for (const auto& label : manifest["labels"]) {
    data::Taxonomy::json cat = {{"name", label}};
    if (label == "person") cat["keypoints"] = manifest["kpt_names"];
    spec["categories"].push_back(cat);
  }
  for (const auto& tag : manifest["tags"]) spec["tags"].push_back({{"name", tag}});
  return spec;
}

inline data::Taxonomy::json voc_label_space(const data::Taxonomy::json& manifest) {
  data::Taxonomy::json spec = {{"categories", data::Taxonomy::json::array()}};
  for (const auto& name : manifest["voc_classes"]) spec["categories"].push_back({{"name", name}});
  return spec;
}

}  // namespace nemrak::bench
