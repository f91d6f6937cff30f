#pragma once
// Checks shared by the annotation readers. Their messages begin with
// "{path}: " and name the image where they concern one.
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "nemrak/data/types.hpp"

namespace nemrak::data::parsers {

// ValueError unless the file's root element `root_tag` is `expected`, the root
// of a `format` file ("VOC" for 'annotation').
void require_root(std::string_view root_tag, std::string_view expected, std::string_view format,
                  std::string_view path);

// The image size from its width and height texts (null when missing): positive
// integers. ValueError when either is missing, not a number or not positive.
std::pair<int, int> require_size(std::optional<std::string_view> width_text,
                                 std::optional<std::string_view> height_text, std::string_view path,
                                 std::string_view image);

// ValueError when any value is NaN or infinite; `what` names the geometry.
void require_finite(std::span<const float> values, std::string_view path, std::string_view image,
                    std::string_view label, std::string_view what);
void require_finite(const Points& points, std::string_view path, std::string_view image,
                    std::string_view label, std::string_view what);

}  // namespace nemrak::data::parsers
