#pragma once
// Internals of the VEXA XML writer that tests reach.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "nemrak/export/vexa.hpp"
#include "nemrak/export/writers.hpp"

namespace nemrak::exporters::detail {

// "x1,y1;x2,y2;..." with each coordinate clamped to the image and two
// decimals; `where` names the geometry in errors.
std::string pts_attr(const nlohmann::ordered_json& points, std::int64_t w, std::int64_t h,
                     const std::string& image, const std::string& where);
// Appends <attribute name="score"> holding the score with four decimals.
void score_attr(XmlElement& el, double score);

}  // namespace nemrak::exporters::detail
