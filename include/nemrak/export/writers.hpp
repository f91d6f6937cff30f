#pragma once
// Byte-exact writers for the export formats: an XML element tree laid out as
// ElementTree writes it after indent(space="  "), and JSON as Python's
// json.dumps(indent=n) writes it (ASCII escapes, Python float text).
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

namespace nemrak::exporters {

struct XmlElement {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrs;  // in writing order
  std::string text;
  std::vector<XmlElement> children;

  // Appends a child and returns it; the reference lasts until the next append here.
  XmlElement& add(std::string child_tag, std::string child_text = {});
  XmlElement& set(std::string name, std::string value);  // appends an attribute
};

// The declaration "<?xml version='1.0' encoding='utf-8'?>", a line break and
// the tree, two spaces per level, no line break after the root's closing tag.
// ValueError when a text or attribute value is not valid UTF-8 or holds a
// character XML 1.0 cannot carry (control characters other than tab, line
// feed and carriage return; U+FFFE, U+FFFF).
std::string xml_document(const XmlElement& root);

// json.dumps(value, indent=indent): members in stored order, non-ASCII as
// \uXXXX, floats as Python's repr. ValueError for NaN or infinite floats (as
// allow_nan=False) and for text that is not valid UTF-8.
std::string dump_json(const nlohmann::ordered_json& value, int indent);

}  // namespace nemrak::exporters
