#pragma once
// What the XML layer learns from a file's first bytes before pugixml parses them (and, parsing
// in place, overwrites them): how its characters are encoded, and whether its XML declaration
// is well-formed and names an encoding that fits the bytes. pugixml accepts any declaration.
#include <cstddef>
#include <optional>
#include <string_view>

namespace nemrak::data::parsers::detail {

// How the text's characters are encoded, as far as the checks need to know: byte by byte
// (UTF-8, or an 8-bit encoding its declaration names), or in wider units, which pugixml
// converts before parsing.
enum class XmlWidth { BYTES, UTF16_LE, UTF16_BE, UTF32_LE, UTF32_BE };

// A fault placed as ElementTree places it: line from 1, column from 0 in characters.
struct XmlFault {
  std::string_view reason;
  std::size_t line = 1;
  std::size_t column = 0;
};

struct XmlProlog {
  XmlWidth width = XmlWidth::BYTES;
  bool declaration = false;  // the text opens (after a byte order mark) with an XML declaration
  std::optional<XmlFault> fault;  // what is wrong with that declaration
};

// The blanks of markup: space, tab, newline and carriage return.
inline bool is_xml_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that XML allows in a document.
inline bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The prolog facts of the raw file bytes `text`.
XmlProlog read_prolog(std::string_view text);

}  // namespace nemrak::data::parsers::detail
