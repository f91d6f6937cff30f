#include "nemrak/export/writers.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/text.hpp"
#include "nemrak/utils/utf8.hpp"

namespace nemrak::exporters {

namespace {

// Calls emit(code_point) for each character of UTF-8 text; ValueError on
// malformed input.
template <class Emit>
void for_each_code_point(std::string_view s, Emit&& emit) {
  utils::for_each_code_point(s, [&](std::int32_t cp, std::size_t start, std::size_t) {
    // A negative code point from the decoder is taken as malformed input, and start is its byte
    // offset.
    NEMRAK_CHECK(cp >= 0, ValueError, "text is not valid UTF-8 at byte {}", start);
    emit(static_cast<char32_t>(cp));
  });
}

void check_xml_text(std::string_view s) {
  for_each_code_point(s, [&](char32_t cp) {
    // Allows tab, LF, CR and everything from U+0020 upward except U+FFFE and U+FFFF; U+0001, for
    // example, throws with "U+0001" in the message.
    bool allowed =
        cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF);
    if (!allowed) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
      throw ValueError(std::string("character ") + hex +
                       " cannot be written to XML 1.0: " + utils::repr_str(s));
    }
  });
}

// ElementTree's escapes: character data escapes &, < and >; attribute values
// also the double quote and the three whitespace controls.
void append_escaped(std::string& out, std::string_view s, bool attribute) {
  // The whole string is validated first. Escaping byte by byte is then sound, since every escaped
  // character is ASCII and UTF-8 multibyte sequences contain no ASCII bytes.
  check_xml_text(s);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '\r':
        out += attribute ? "&#13;" : "\r";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\t':
        out += attribute ? "&#09;" : "\t";
        break;
      default:
        out += c;
    }
  }
}

void append_element(std::string& out, const XmlElement& el, int level) {
  // Tag and attribute names are validated but not escaped.
  check_xml_text(el.tag);
  out += '<';
  out += el.tag;
  for (const auto& [name, value] : el.attrs) {
    check_xml_text(name);
    out += ' ';
    out += name;
    out += "=\"";
    append_escaped(out, value, true);
    out += '"';
  }
  if (el.children.empty() && el.text.empty()) {
    out += " />";
    return;
  }
  out += '>';
  const std::string child_indent = "\n" + std::string(2 * (level + 1), ' ');
  // indent() replaces a blank text of an element with children by the
  // indentation, and keeps any other text.
  if (!el.children.empty() && utils::py_strip(el.text).empty()) {
    out += child_indent;
  } else {
    append_escaped(out, el.text, false);
  }
  // Each child is followed by the next child's indent or, after the last child, by the parent's
  // own indent, so "a" at level 0 with children b and c gives "<a>\n  <b />\n  <c />\n</a>".
  for (std::size_t i = 0; i < el.children.size(); ++i) {
    append_element(out, el.children[i], level + 1);
    out += i + 1 < el.children.size() ? child_indent : "\n" + std::string(2 * level, ' ');
  }
  out += "</";
  out += el.tag;
  out += '>';
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for_each_code_point(s, [&](char32_t cp) {
    char buf[16];
    switch (cp) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\b':
        out += "\\b";
        return;
      case '\f':
        out += "\\f";
        return;
      default:
        break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      char32_t v = cp - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                    static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
      out += buf;
    }
  });
  out += '"';
}

void append_json(std::string& out, const nlohmann::ordered_json& v, int indent, int level) {
  using value_t = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case value_t::null:
      out += "null";
      return;
    case value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case value_t::number_float: {
      double x = v.get<double>();
      // Infinity and NaN throw ValueError instead of being written.
      if (!std::isfinite(x)) {
        throw ValueError("Out of range float values are not JSON compliant: " +
                         utils::repr_float(x));
      }
      out += utils::repr_float(x);
      return;
    }
    case value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case value_t::array:
    case value_t::object: {
      const bool is_object = v.is_object();
      if (v.empty()) {
        out += is_object ? "{}" : "[]";
        return;
      }
      // A non-empty container puts each item on its own line, indented indent*(level+1) spaces;
      // with indent 1, {"a": [1]} becomes "{\n \"a\": [\n  1\n ]\n}".
      const std::string inner =
          "\n" + std::string(static_cast<std::size_t>(indent * (level + 1)), ' ');
      out += is_object ? '{' : '[';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += first ? inner : "," + inner;
        first = false;
        if (is_object) {
          append_json_string(out, it.key());
          out += ": ";
        }
        append_json(out, *it, indent, level + 1);
      }
      out += "\n" + std::string(static_cast<std::size_t>(indent * level), ' ');
      out += is_object ? '}' : ']';
      return;
    }
    default:
      // Remaining value types, such as binary, throw TypeError.
      throw TypeError("Object of this type is not JSON serializable");
  }
}

}  // namespace

// Appends a child and returns it, so nested elements can be built by chaining add calls.
XmlElement& XmlElement::add(std::string child_tag, std::string child_text) {
  children.push_back(XmlElement{std::move(child_tag), {}, std::move(child_text), {}});
  return children.back();
}

// Appends rather than replaces, so setting one name twice writes it twice; returns the element for
// chaining.
XmlElement& XmlElement::set(std::string name, std::string value) {
  attrs.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::string xml_document(const XmlElement& root) {
  // No newline follows the root element.
  std::string out = "<?xml version='1.0' encoding='utf-8'?>\n";
  append_element(out, root, 0);
  return out;
}

std::string dump_json(const nlohmann::ordered_json& value, int indent) {
  // No trailing newline is added; indent is the number of spaces per nesting level.
  std::string out;
  append_json(out, value, indent, 0);
  return out;
}

}  // namespace nemrak::exporters
