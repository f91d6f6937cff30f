#pragma once
// Internals of the annotation-format dispatch that tests reach.
#include <optional>
#include <string>
#include <string_view>

#include "nemrak/data/parsers/parse_any.hpp"

namespace nemrak::data::parsers::detail {

// The name of the root element of an XML document held in `head` (the start
// of the file), skipping a BOM, the declaration, comments, processing
// instructions and a DOCTYPE. nullopt when `head` ends before the root's name
// does; empty when text stands before any element.
std::optional<std::string> xml_root_name(std::string_view head);

}  // namespace nemrak::data::parsers::detail
