#pragma once
// Annotation records as the readers produce them and the dataset consumes them.
// Coordinates are original-image pixels, clamped to the image. Null and empty
// stay distinct: an empty polyline is not a missing one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nemrak/data/types.hpp"

namespace nemrak::data {

struct Instance {
  std::int64_t category_id = 0;
  std::int64_t source_group = 0;  // positive VEXA group id of merged shapes, else 0
  std::optional<Box> box;
  Rings polygon;  // rings of at least 3 points each
  std::optional<Points> polyline;
  std::optional<Keypoints> keypoints;  // rows x, y, v (0 not labelled, 1 occluded, 2 visible)
  bool ignore = false;
};

struct ImageRecord {
  std::string image_path;  // absolute, normalised
  int width = 0;
  int height = 0;
  std::optional<std::vector<float>> tags;  // null, or num_tags values of 0.0 / 1.0
  std::string image_id;
  std::vector<Instance> instances;
};

}  // namespace nemrak::data
