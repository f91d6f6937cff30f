#include "xml_prolog.hpp"

#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <string>

namespace nemrak::data::parsers::detail {

namespace {

constexpr std::string_view NOT_WELL_FORMED = "not well-formed (invalid token)";
constexpr std::string_view BAD_DECLARATION = "XML declaration not well-formed";

bool starts_with_bytes(std::string_view text, std::initializer_list<unsigned char> bytes) {
  if (text.size() < bytes.size()) return false;
  std::size_t i = 0;
  for (unsigned char b : bytes) {
    if (static_cast<unsigned char>(text[i++]) != b) return false;
  }
  return true;
}

// The text's width and the length in bytes of its byte order mark, told from its first bytes
// as pugixml tells them: a byte order mark, or the units of a leading '<'.
XmlWidth width_of(std::string_view text, std::size_t& bom) {
  bom = 0;
  if (starts_with_bytes(text, {0, 0, 0xFE, 0xFF}) || starts_with_bytes(text, {0xFF, 0xFE, 0, 0})) {
    bom = 4;
    return text[0] == 0 ? XmlWidth::UTF32_BE : XmlWidth::UTF32_LE;
  }
  if (starts_with_bytes(text, {0, 0, 0, '<'})) return XmlWidth::UTF32_BE;
  if (starts_with_bytes(text, {'<', 0, 0, 0})) return XmlWidth::UTF32_LE;
  if (starts_with_bytes(text, {0xFE, 0xFF}) || starts_with_bytes(text, {0xFF, 0xFE})) {
    bom = 2;
    return text[0] == '\xFE' ? XmlWidth::UTF16_BE : XmlWidth::UTF16_LE;
  }
  if (starts_with_bytes(text, {0, '<'})) return XmlWidth::UTF16_BE;
  if (starts_with_bytes(text, {'<', 0})) return XmlWidth::UTF16_LE;
  if (starts_with_bytes(text, {0xEF, 0xBB, 0xBF})) bom = 3;
  return XmlWidth::BYTES;
}

// The text after its byte order mark as a sequence of code units of its width.
class Units {
 public:
  Units(std::string_view text, XmlWidth width, std::size_t bom) : text_(text.substr(bom)) {
    switch (width) {
      case XmlWidth::BYTES:
        size_ = 1;
        break;
      case XmlWidth::UTF16_LE:
      case XmlWidth::UTF16_BE:
        size_ = 2;
        break;
      default:
        size_ = 4;
    }
    big_endian_ = width == XmlWidth::UTF16_BE || width == XmlWidth::UTF32_BE;
  }

  std::size_t count() const { return text_.size() / size_; }
  // Unit i; -1 past the end.
  std::int64_t operator[](std::size_t i) const {
    if (i >= count()) return -1;
    std::uint32_t u = 0;
    for (std::size_t k = 0; k < size_; ++k) {
      const auto b =
          static_cast<unsigned char>(text_[i * size_ + (big_endian_ ? k : size_ - 1 - k)]);
      u = (u << 8) | b;
    }
    return u;
  }
  // Unit i when it is an ASCII character; -1 for any other character and past the end.
  int ascii(std::size_t i) const {
    const std::int64_t u = (*this)[i];
    return u >= 0 && u < 0x80 ? static_cast<int>(u) : -1;
  }
  // How many units the character at i takes; 0 when they are no XML character.
  std::size_t char_length(std::size_t i) const {
    const std::int64_t u = (*this)[i];
    if (u < 0x80) return u >= 0 && is_xml_char(static_cast<char32_t>(u)) ? 1 : 0;
    if (size_ == 1) {
      const auto* s = reinterpret_cast<const std::uint8_t*>(text_.data());
      const auto length = static_cast<std::int32_t>(text_.size());
      auto j = static_cast<std::int32_t>(i);
      UChar32 c = 0;
      U8_NEXT(s, j, length, c);
      return c >= 0 && is_xml_char(static_cast<char32_t>(c)) ? static_cast<std::size_t>(j) - i : 0;
    }
    if (size_ == 2 && U16_IS_SURROGATE(u)) {
      const std::int64_t next = (*this)[i + 1];
      return U16_IS_SURROGATE_LEAD(u) && next >= 0 && U16_IS_TRAIL(next) ? 2 : 0;
    }
    return is_xml_char(static_cast<char32_t>(u)) ? 1 : 0;
  }

 private:
  std::string_view text_;
  std::size_t size_ = 1;
  bool big_endian_ = false;
};

bool is_ascii_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The characters a pseudo-attribute's value may hold.
bool is_value_char(int c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool same_ascii_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The ASCII text of the units from `from` to `to` (names and values of a declaration).
std::string ascii_text(const Units& units, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += static_cast<char>(units.ascii(i));
  return out;
}

// Where the name and the value of one pseudo-attribute `name="value"` begin and end.
struct Pseudo {
  std::size_t name = 0, name_end = 0, value = 0, value_end = 0;
};

// The declaration's pseudo-attributes, read one after another between `at` and `end`.
class DeclarationReader {
 public:
  DeclarationReader(const Units& units, std::size_t at, std::size_t end)
      : units_(units), at_(at), end_(end) {}

  // The next pseudo-attribute into `out` and true; false when none is left, or with `bad`
  // set where the text breaks the syntax of one (blanks before it, blanks and '=' between
  // name and quoted value, letters, digits, '.', '-' and '_' in the value).
  bool next(Pseudo& out, std::optional<std::size_t>& bad) {
    if (at_ == end_) return false;
    if (!is_xml_space(c(at_))) return fail(bad, at_);
    while (is_xml_space(c(at_))) ++at_;
    if (at_ == end_) return false;
    out.name = at_;
    for (;;) {
      const int ch = c(at_);
      if (ch < 0) return fail(bad, at_);
      if (ch == '=') {
        out.name_end = at_;
        break;
      }
      if (is_xml_space(ch)) {
        out.name_end = at_;
        while (is_xml_space(c(at_))) ++at_;
        if (c(at_) != '=') return fail(bad, at_);
        break;
      }
      ++at_;
    }
    if (at_ == out.name) return fail(bad, at_);
    ++at_;
    while (is_xml_space(c(at_))) ++at_;
    const int quote = c(at_);
    if (quote != '"' && quote != '\'') return fail(bad, at_);
    out.value = ++at_;
    for (int ch = c(at_); ch != quote; ch = c(++at_)) {
      if (!is_value_char(ch)) return fail(bad, at_);
    }
    out.value_end = at_++;
    return true;
  }

  std::size_t at() const { return at_; }
  // Blanks up to the end, then `at` is where the first other character stands.
  bool only_space_left() {
    while (is_xml_space(c(at_))) ++at_;
    return at_ == end_;
  }

 private:
  int c(std::size_t i) const { return i < end_ ? units_.ascii(i) : -1; }
  static bool fail(std::optional<std::size_t>& bad, std::size_t at) {
    bad = at;
    return false;
  }

  const Units& units_;
  std::size_t at_;
  std::size_t end_;
};

// Where the declaration's pseudo-attributes break the declaration's grammar: `version` first,
// then `encoding` (starting with a letter), then `standalone` ("yes" or "no"), nothing else.
// The encoding name's span is set when there is one.
std::optional<std::size_t> grammar_fault(const Units& units, std::size_t at, std::size_t end,
                                         std::optional<Pseudo>& encoding) {
  DeclarationReader reader(units, at, end);
  Pseudo p;
  std::optional<std::size_t> bad;
  // Without a single pseudo-attribute the fault is placed right after "<?xml".
  if (!reader.next(p, bad)) return bad ? *bad : at;
  if (ascii_text(units, p.name, p.name_end) != "version") return p.name;
  if (!reader.next(p, bad)) return bad;
  if (ascii_text(units, p.name, p.name_end) == "encoding") {
    if (!is_ascii_letter(units.ascii(p.value))) return p.value;
    encoding = p;
    if (!reader.next(p, bad)) return bad;
  }
  if (ascii_text(units, p.name, p.name_end) != "standalone") return p.name;
  const std::string standalone = ascii_text(units, p.value, p.value_end);
  if (standalone != "yes" && standalone != "no") return p.value;
  if (!reader.only_space_left()) return reader.at();
  return std::nullopt;
}

// Whether ICU knows `name` as UTF-8 or as an 8-bit encoding that keeps ASCII as it is, the
// encodings a declaration may name for a text read byte by byte; unknown names and multi-byte
// encodings are refused.
bool is_byte_encoding(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status)) return false;
  bool known = std::string_view(ucnv_getName(converter, &status)) == "UTF-8";
  if (!known && ucnv_getMaxCharSize(converter) == 1) {
    // Tab, newline, carriage return and the printable characters: what markup is made of.
    std::array<char, 98> ascii{'\t', '\n', '\r'};
    for (int c = 0x20; c < 0x7F; ++c)
      ascii[static_cast<std::size_t>(c - 0x20 + 3)] = static_cast<char>(c);
    std::array<UChar, 2 * ascii.size()> decoded{};
    const std::int32_t n =
        ucnv_toUChars(converter, decoded.data(), static_cast<std::int32_t>(decoded.size()),
                      ascii.data(), static_cast<std::int32_t>(ascii.size()), &status);
    known = U_SUCCESS(status) && n == static_cast<std::int32_t>(ascii.size());
    for (std::size_t i = 0; known && i < ascii.size(); ++i)
      known = decoded[i] == static_cast<UChar>(ascii[i]);
  }
  ucnv_close(converter);
  return known;
}

// What is wrong with the encoding a declaration names, for a text of `width`: null when
// nothing. The XML parser's own names (in any letter case) must fit the width; other names
// are looked up.
std::optional<std::string_view> encoding_fault(const std::string& name, XmlWidth width) {
  constexpr std::string_view INCORRECT = "encoding specified in XML declaration is incorrect";
  const bool wide = width == XmlWidth::UTF16_LE || width == XmlWidth::UTF16_BE;
  // UTF-32, which pugixml reads, is beyond the names the XML parser knows.
  if (width == XmlWidth::UTF32_LE || width == XmlWidth::UTF32_BE) return std::nullopt;
  if (same_ascii_name(name, "UTF-8") || same_ascii_name(name, "US-ASCII") ||
      same_ascii_name(name, "ISO-8859-1"))
    return wide ? std::optional(INCORRECT) : std::nullopt;
  if (same_ascii_name(name, "UTF-16")) return wide ? std::nullopt : std::optional(INCORRECT);
  if (same_ascii_name(name, "UTF-16LE"))
    return width == XmlWidth::UTF16_LE ? std::nullopt : std::optional(INCORRECT);
  if (same_ascii_name(name, "UTF-16BE"))
    return width == XmlWidth::UTF16_BE ? std::nullopt : std::optional(INCORRECT);
  if (!is_byte_encoding(name)) return "unknown encoding";
  return wide ? std::optional(INCORRECT) : std::nullopt;
}

// The fault `reason` at unit `at`, with the line and column ElementTree counts: a carriage
// return, a newline or both end a line, and a byte order mark is one character.
XmlFault fault_at(const Units& units, std::size_t bom, std::string_view reason, std::size_t at) {
  XmlFault fault{reason, 1, 0};
  for (std::size_t i = 0; i < at; ++i) {
    const int c = units.ascii(i);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < at && units.ascii(i + 1) == '\n') ++i;
      ++fault.line;
      fault.column = 0;
    } else {
      ++fault.column;
    }
  }
  if (bom > 0 && fault.line == 1) ++fault.column;
  return fault;
}

}  // namespace

XmlProlog read_prolog(std::string_view text) {
  XmlProlog prolog;
  std::size_t bom = 0;
  prolog.width = width_of(text, bom);
  const Units units(text, prolog.width, bom);
  constexpr std::string_view OPEN = "<?xml";
  for (std::size_t i = 0; i < OPEN.size(); ++i) {
    if (units.ascii(i) != OPEN[i]) return prolog;
  }
  const int after = units.ascii(OPEN.size());
  if (!is_xml_space(after) && !(after == '?' && units.ascii(OPEN.size() + 1) == '>'))
    return prolog;
  prolog.declaration = true;

  // The declaration runs to the first "?>"; a character that XML does not allow ends it
  // first. Without its end pugixml refuses the text.
  std::size_t end = OPEN.size();
  for (;;) {
    if (end >= units.count()) return prolog;
    if (units.ascii(end) == '?' && units.ascii(end + 1) == '>') break;
    const std::size_t length = units.char_length(end);
    if (length == 0) {
      prolog.fault = fault_at(units, bom, NOT_WELL_FORMED, end);
      return prolog;
    }
    end += length;
  }
  std::optional<Pseudo> encoding;
  if (std::optional<std::size_t> bad = grammar_fault(units, OPEN.size(), end, encoding)) {
    prolog.fault = fault_at(units, bom, BAD_DECLARATION, *bad);
  } else if (encoding) {
    const std::string name = ascii_text(units, encoding->value, encoding->value_end);
    if (std::optional<std::string_view> reason = encoding_fault(name, prolog.width))
      prolog.fault = fault_at(units, bom, *reason, encoding->value);
  }
  return prolog;
}

}  // namespace nemrak::data::parsers::detail
