#include "nemrak/data/parsers/xml_tree.hpp"

#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/files.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "xml_prolog.hpp"

namespace nemrak::data::parsers {

namespace {

// Annotation documents are small; a file this large is a mistake.
constexpr std::uint64_t MAX_XML_BYTES = std::uint64_t{1} << 30;

// Processing instructions are not kept (ElementTree drops them); comments are,
// to be checked, and every reader skips them as ElementTree's tree has none.
// Whitespace-only text is kept, as ElementTree keeps it. References are decoded
// by this layer (pugixml would keep an unknown entity as literal text), and the
// fragment mode lets the checks below see text outside the root.
constexpr unsigned PARSE_OPTIONS =
    pugi::parse_cdata | pugi::parse_eol | pugi::parse_wconv_attribute | pugi::parse_ws_pcdata |
    pugi::parse_fragment | pugi::parse_declaration | pugi::parse_doctype | pugi::parse_comments;

constexpr std::string_view INVALID_TOKEN = "not well-formed (invalid token)";
constexpr std::string_view JUNK = "junk after document element";

using detail::is_xml_char;
using detail::is_xml_space;

void append_utf8(std::string& out, char32_t c) {
  std::uint8_t bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  [[maybe_unused]] UBool error = false;  // never set: references name XML characters only
  U8_APPEND(bytes, length, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

// The code point that starts at `p` and its byte length; a negative code point
// when the bytes there are not well-formed UTF-8 (overlong, surrogate, cut short).
std::pair<UChar32, std::int32_t> next_code_point(const unsigned char* p) {
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(p, i, -1, c);
  return {c, i};
}

// What one pass over a node's text found: the marks below, or'ed.
enum ScanMark : unsigned {
  FAULT = 1,      // a byte that is no XML character in well-formed UTF-8
  AMPERSAND = 2,  // a reference to decode
  LESS_THAN = 4,  // '<', refused in attribute values
  CDATA_END = 8,  // "]]>", refused in character data
};

// Byte classes of the scan: 0 passes, 1 ends the text, 2 is a fault, 3 starts a
// multi-byte character, the rest mark themselves.
constexpr std::array<std::uint8_t, 256> SCAN_CLASS = [] {
  std::array<std::uint8_t, 256> table{};
  for (int b = 1; b < 0x20; ++b) table[b] = 2;
  table['\t'] = table['\n'] = table['\r'] = 0;
  table[0] = 1;
  for (int b = 0x80; b < 0x100; ++b) table[b] = 3;
  table['&'] = 4;
  table['<'] = 5;
  table[']'] = 6;
  return table;
}();

// Checks the text in one pass (the common case: it is plain and needs
// nothing); the precise checks below run only on what it marks.
unsigned scan(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  unsigned marks = 0;
  // Eight bytes at a time while none of them needs a look (control bytes, the text's end,
  // bytes of multi-byte characters, '&', '<', ']'): the common text is printable ASCII.
  constexpr std::uint64_t ONES = 0x0101010101010101ull;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t w) { return (w - ONES) & ~w & HIGHS; };
  for (const unsigned char* const words_end = p + (std::strlen(s) & ~std::size_t{7});
       p != words_end; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t special = ((w - ONES * 0x20) & ~w & HIGHS) | (w & HIGHS) |
                                  has_zero(w ^ (ONES * '&')) | has_zero(w ^ (ONES * '<')) |
                                  has_zero(w ^ (ONES * ']'));
    if (special) break;
  }
  for (;; ++p) {
    switch (SCAN_CLASS[*p]) {
      case 0:
        continue;
      case 1:
        return marks;
      case 2:
        return marks | FAULT;
      case 3: {
        auto [c, length] = next_code_point(p);
        if (c < 0 || !is_xml_char(static_cast<char32_t>(c))) return marks | FAULT;
        p += length - 1;
        continue;
      }
      case 4:
        marks |= AMPERSAND;
        continue;
      case 5:
        marks |= LESS_THAN;
        continue;
      default:
        if (p[1] == ']' && p[2] == '>') marks |= CDATA_END;
        continue;
    }
  }
}

// Bytes whose presence means a document's tree may need check_tree: controls
// but tab, newline and carriage return, bytes of multi-byte characters, '&',
// ']', '=' (every attribute has one) and '!' (every comment has one).
constexpr std::array<bool, 256> NOT_PLAIN = [] {
  std::array<bool, 256> table{};
  for (std::size_t b = 0; b < 0x20; ++b) table[b] = b != '\t' && b != '\n' && b != '\r';
  for (std::size_t b = 0x80; b < 0x100; ++b) table[b] = true;
  table['&'] = table[']'] = table['='] = table['!'] = true;
  return table;
}();

// True when no byte of the raw document is one of those: its tree then holds no
// attribute, no reference, no comment and no character check_tree could refuse,
// so the walk can be left out. Blocks of bytes are looked at with one branch each.
bool plain_document(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  constexpr std::size_t BLOCK = 16;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i ret = _mm_set1_epi8('\r');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i bracket = _mm_set1_epi8(']');
  const __m128i equals = _mm_set1_epi8('=');
  const __m128i bang = _mm_set1_epi8('!');
  for (; i + BLOCK <= n; i += BLOCK) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Compared as signed bytes, those of multi-byte characters fall below the space too.
    const __m128i low = _mm_cmplt_epi8(v, space);
    const __m128i kept = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, newline)), _mm_cmpeq_epi8(v, ret));
    const __m128i marked =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, bracket)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, equals), _mm_cmpeq_epi8(v, bang)));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(kept, low), marked)) != 0) return false;
  }
#else
  for (; i + BLOCK <= n; i += BLOCK) {
    bool any = false;
    for (std::size_t k = 0; k < BLOCK; ++k) any |= NOT_PLAIN[p[i + k]];
    if (any) return false;
  }
#endif
  for (; i < n; ++i) {
    if (NOT_PLAIN[p[i]]) return false;
  }
  return true;
}

// Reports a fault at a place of the parsed text with the line (1-based) and
// column (0-based) that expat would give, when the place lies in the original
// buffer; converted encodings only name the fault.
class Checker {
 public:
  Checker(std::string_view name, std::string_view buffer) : name_(name), buffer_(buffer) {}

  [[noreturn]] void fail(std::string_view reason, const char* at) const {
    if (!holds(at)) utils::raise<ValueError>("{}: {}", name_, reason);
    auto offset = static_cast<std::size_t>(at - buffer_.data());
    std::size_t line = 1;
    // A byte order mark (three bytes in UTF-8) counts as one character, as expat counts it.
    std::size_t line_start = buffer_.starts_with("\xEF\xBB\xBF") && offset >= 3 ? 2 : 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (buffer_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    utils::raise<ValueError>("{}: {}: line {}, column {}", name_, reason, line,
                             offset - line_start);
  }

  // A fault placed before the parse.
  [[noreturn]] void fail(const detail::XmlFault& fault) const {
    utils::raise<ValueError>("{}: {}: line {}, column {}", name_, fault.reason, fault.line,
                             fault.column);
  }

  // Whether `at` lies in the original buffer (else in text pugixml converted).
  bool holds(const char* at) const {
    return at >= buffer_.data() && at <= buffer_.data() + buffer_.size();
  }

  // Every byte is a valid XML character in well-formed UTF-8.
  void check_chars(const char* s) const {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
      auto [c, length] = next_code_point(p);
      if (c < 0 || !is_xml_char(static_cast<char32_t>(c))) {
        fail(INVALID_TOKEN, reinterpret_cast<const char*>(p));
      }
      p += length;
    }
  }

  // The value with its references replaced: the five predefined entities and
  // character references only. Nothing else is ever expanded.
  std::string decode(const char* s) const {
    std::string out;
    const char* p = s;
    while (const char* amp = std::strchr(p, '&')) {
      out.append(p, amp);
      const char* semi = std::strchr(amp, ';');
      if (!semi) fail(INVALID_TOKEN, amp);
      std::string_view ref(amp + 1, static_cast<std::size_t>(semi - amp - 1));
      if (ref == "lt") {
        out += '<';
      } else if (ref == "gt") {
        out += '>';
      } else if (ref == "amp") {
        out += '&';
      } else if (ref == "apos") {
        out += '\'';
      } else if (ref == "quot") {
        out += '"';
      } else if (!ref.empty() && ref[0] == '#') {
        append_utf8(out, char_ref(ref, amp));
      } else if (is_name(ref)) {
        fail(fmt::format("undefined entity &{};", ref), amp);
      } else {
        fail(INVALID_TOKEN, amp);
      }
      p = semi + 1;
    }
    out.append(p);
    return out;
  }

 private:
  char32_t char_ref(std::string_view ref, const char* at) const {
    bool hex = ref.size() > 1 && ref[1] == 'x';
    std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty()) fail(INVALID_TOKEN, at);
    char32_t c = 0;
    for (char d : digits) {
      int v = d >= '0' && d <= '9'   ? d - '0'
              : !hex                 ? -1
              : d >= 'a' && d <= 'f' ? d - 'a' + 10
              : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                     : -1;
      if (v < 0) fail(INVALID_TOKEN, at);
      c = c * (hex ? 16 : 10) + static_cast<char32_t>(v);
      if (c > 0x10FFFF) fail("reference to invalid character number", at);
    }
    if (!is_xml_char(c)) fail("reference to invalid character number", at);
    return c;
  }

  static bool is_name(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (c == ' ' || c == '&' || c == '<' || c == '#' || is_xml_space(c)) return false;
    }
    return true;
  }

  std::string_view name_;
  std::string_view buffer_;
};

bool only_space(const char* s) {
  for (; *s; ++s) {
    if (!is_xml_space(*s)) return false;
  }
  return true;
}

// Decodes a node's value (`value`) in place of the raw one, given the marks of
// its scan; a value without references is only checked.
template <class Node>
void decode_value(const Checker& checker, Node node, const char* value, unsigned marks) {
  if (marks & FAULT) checker.check_chars(value);
  if (marks & AMPERSAND) node.set_value(checker.decode(value).c_str());
}

// An attribute name's hash (names of equal hash are compared in full); `odd`
// is set when the name holds a byte outside printable ASCII, to be checked.
std::uint64_t name_hash(const char* name, bool& odd) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (; *name; ++name) {
    const auto b = static_cast<unsigned char>(*name);
    odd = odd || b < 0x20 || b >= 0x80;
    h = (h ^ b) * 1099511628211ull;
  }
  return h;
}

void check_element(const Checker& checker, pugi::xml_node el) {
  const char* tag = el.name();
  if (scan(tag) & FAULT) checker.check_chars(tag);
  // The first attributes are compared pairwise (by hash first); past those, a
  // set takes over, as pairwise comparison would be quadratic in their count.
  constexpr std::size_t PAIRWISE = 16;
  // Filled as attributes are met: left uninitialised, as this runs per element.
  std::uint64_t first_hashes[PAIRWISE];
  const char* first_names[PAIRWISE];
  std::optional<std::unordered_set<std::string_view>> names;
  std::size_t index = 0;
  for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute(), ++index) {
    const char* name = a.name();
    const char* value = a.value();
    bool seen = false;
    bool odd_name = index >= PAIRWISE;  // past those, every name is scanned
    if (index < PAIRWISE) {
      const std::uint64_t h = name_hash(name, odd_name);
      for (std::size_t j = 0; j < index && !seen; ++j)
        seen = first_hashes[j] == h && std::strcmp(first_names[j], name) == 0;
      first_hashes[index] = h;
      first_names[index] = name;
    } else {
      if (!names) names.emplace(first_names, first_names + PAIRWISE);
      seen = !names->insert(name).second;
    }
    if (seen) checker.fail("duplicate attribute", name);
    const unsigned marks = scan(value);
    // A fault ends the scan: what lies after it is looked at the slow way.
    if ((marks & LESS_THAN) || ((marks & FAULT) && std::strchr(value, '<')))
      checker.fail(INVALID_TOKEN, value);
    if (odd_name && (scan(name) & FAULT)) checker.check_chars(name);
    decode_value(checker, a, value, marks);
  }
}

// A comment's text, from `begin` to `end`, holds no "--", and does not end with
// '-', which makes one with the "-->" that closes it: either is reported just
// after that "--".
void check_comment(const Checker& checker, const char* begin, const char* end) {
  const std::string_view text(begin, static_cast<std::size_t>(end - begin));
  if (const std::size_t at = text.find("--"); at != std::string_view::npos)
    checker.fail(INVALID_TOKEN, begin + at + 2);
  if (text.ends_with('-')) checker.fail(INVALID_TOKEN, end + 1);
}

void check_comment(const Checker& checker, const char* text) {
  check_comment(checker, text, text + std::strlen(text));
}

// The comments of a doctype's text, found as pugixml finds the doctype's end:
// quoted literals and processing instructions are passed over whole.
void check_doctype_comments(const Checker& checker, const char* s) {
  while (*s) {
    const char* close = nullptr;
    if (*s == '"' || *s == '\'') {
      close = std::strchr(s + 1, *s);
    } else if (std::strncmp(s, "<?", 2) == 0) {
      close = std::strstr(s + 2, "?>");
    } else if (std::strncmp(s, "<!--", 4) == 0) {
      close = std::strstr(s + 4, "-->");
      if (close) check_comment(checker, s + 4, close);
    } else {
      ++s;
      continue;
    }
    if (!close) return;
    s = close + 1;
  }
}

// Where the markup opens whose name or text pugixml points to: "<?" before a
// declaration's name, "<![CDATA[" before a section's text, "<!DOCTYPE" and
// blanks before a doctype's text. (The '<' itself may be gone: pugixml ends the
// text before markup in place.)
const char* declaration_start(const char* name) { return name - 2; }
const char* cdata_start(const char* text) { return text - 9; }
const char* doctype_start(const char* text) {
  while (is_xml_space(text[-1])) --text;
  return text - 9;
}

// Text after the root: reported at its first character that is not blank, as
// junk, or as an invalid token when no text or markup may start with it.
[[noreturn]] void fail_junk(const Checker& checker, const char* text) {
  while (is_xml_space(*text)) ++text;
  const UChar32 c = next_code_point(reinterpret_cast<const unsigned char*>(text)).first;
  const bool token = *text != '&' && c >= 0 && is_xml_char(static_cast<char32_t>(c));
  checker.fail(token ? JUNK : INVALID_TOKEN, text);
}

// Checks and decodes the whole tree under `root`. The walk is iterative: a
// deeply nested file must fail or pass, never exhaust the stack.
void check_tree(const Checker& checker, pugi::xml_node root) {
  pugi::xml_node node = root;
  for (;;) {
    switch (node.type()) {
      case pugi::node_element:
        check_element(checker, node);
        break;
      case pugi::node_pcdata: {
        const char* value = node.value();
        const unsigned marks = scan(value);
        if ((marks & CDATA_END) || ((marks & FAULT) && std::strstr(value, "]]>")))
          checker.fail(INVALID_TOKEN, value);
        decode_value(checker, node, value, marks);
        break;
      }
      case pugi::node_cdata:
        if (scan(node.value()) & FAULT) checker.check_chars(node.value());
        break;
      case pugi::node_comment:
        check_comment(checker, node.value());
        break;
      default:
        break;
    }
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      continue;
    }
    for (;;) {
      if (node == root) return;
      if (pugi::xml_node next = node.next_sibling()) {
        node = next;
        break;
      }
      node = node.parent();
    }
  }
}

// What pugixml tolerates at the top level and ElementTree rejects: no root or
// a second one, text outside the root, a declaration that is not the text's
// start, a second doctype, a malformed comment; the faults of the root's tree
// are met in document order. `end` is where pugixml's reading ended: the text's
// end, or a NUL byte (`at_nul`), a fault of its own. A `plain` document (see
// plain_document) skips the walk over the root's tree.
pugi::xml_node check_document(const Checker& checker, const detail::XmlProlog& prolog,
                              const pugi::xml_document& doc, const char* end, bool at_nul,
                              bool plain) {
  pugi::xml_node root;
  bool doctype = false;
  for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
    switch (node.type()) {
      case pugi::node_element:
        if (root) checker.fail(JUNK, node.name() - 1);
        root = node;
        if (!plain) check_tree(checker, root);
        break;
      case pugi::node_pcdata:
        if (!only_space(node.value())) {
          if (root) fail_junk(checker, node.value());
          checker.fail("syntax error", node.value());
        }
        break;
      case pugi::node_cdata:
        checker.fail(root ? JUNK : "syntax error", cdata_start(node.value()));
        break;
      case pugi::node_comment:
        check_comment(checker, node.value());
        break;
      case pugi::node_declaration: {
        // pugixml takes "xml" in any letter case for a declaration's name.
        const char* name = node.name();
        if (std::strcmp(name, "xml") != 0) checker.fail(INVALID_TOKEN, name + std::strlen(name));
        const char* start = declaration_start(name);
        if (root) checker.fail(JUNK, start);
        if (node != doc.first_child() || !prolog.declaration)
          checker.fail("XML or text declaration not at start of entity", start);
        break;
      }
      case pugi::node_doctype: {
        const char* start = doctype_start(node.value());
        if (root) checker.fail(JUNK, start);
        if (doctype) checker.fail("syntax error", start);
        doctype = true;
        check_doctype_comments(checker, node.value());
        break;
      }
      default:
        break;
    }
  }
  if (at_nul) checker.fail(INVALID_TOKEN, end);
  if (!root) checker.fail("no element found", end);
  return root;
}

// Whether the checks can do without whitespace-only text: the text opens with an XML
// declaration (after a UTF-8 byte order mark at most), so none can be misplaced after blank
// text, and closes with markup.
bool blank_text_unneeded(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::size_t last = text.find_last_not_of(" \t\n\r");
  return text.size() > 5 && text.starts_with("<?xml") && is_xml_space(text[5]) && text[last] == '>';
}

// expat's wording, so that messages read the same whichever check found the fault.
std::string_view parse_error_reason(pugi::xml_parse_status status) {
  switch (status) {
    case pugi::status_end_element_mismatch:
      return "mismatched tag";
    case pugi::status_out_of_memory:
      return "out of memory";
    default:
      return INVALID_TOKEN;
  }
}

// pugixml's parse of a text, and the text's first NUL byte (null when none):
// pugixml takes it for the text's end, leaving what follows unread.
struct Parse {
  pugi::xml_parse_result result;
  const char* nul = nullptr;
};

// Parses `buf` in place. pugixml overwrites a text's last byte with its
// terminator and so never looks at that byte (one character after the root
// would pass unseen): a text read byte by byte is handed over with one byte
// more, the string's own terminator. Converted text keeps every character.
Parse parse_in_place(pugi::xml_document& doc, std::string& buf, const detail::XmlProlog& prolog,
                     unsigned options) {
  Parse parse;
  std::size_t size = buf.size();
  if (prolog.width == detail::XmlWidth::BYTES) {
    parse.nul = static_cast<const char*>(std::memchr(buf.data(), 0, buf.size()));
    ++size;
  }
  parse.result = doc.load_buffer_inplace(buf.data(), size, options);
  return parse;
}

// The name of the first element of the parsed text, empty when it has none:
// also where the text proved not well-formed, pugixml keeps what it parsed.
std::string first_element_name(const pugi::xml_document& doc) {
  for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_element) return node.name();
  }
  return {};
}

// The root of a parsed text, or its first fault as ElementTree reports it: a
// malformed declaration first, then pugixml's fault, then the checks'. The
// first element's name goes to `root_tag` (when given) before any is reported.
pugi::xml_node checked_root(const Checker& checker, const detail::XmlProlog& prolog,
                            const pugi::xml_document& doc, const Parse& parse, std::string_view buf,
                            bool plain, std::string* root_tag) {
  if (root_tag) *root_tag = first_element_name(doc);
  if (prolog.fault) checker.fail(*prolog.fault);
  if (!parse.result) {
    const char* at = buf.data() + parse.result.offset;
    if (parse.nul && at >= parse.nul) checker.fail(INVALID_TOKEN, parse.nul);
    checker.fail(parse_error_reason(parse.result.status), at);
  }
  const char* end = parse.nul ? parse.nul : buf.data() + buf.size();
  return check_document(checker, prolog, doc, end, parse.nul != nullptr, plain);
}

}  // namespace

std::optional<std::string_view> XmlElement::get(std::string_view name) const {
  for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute()) {
    if (same_name(name, a.name())) return std::string_view(a.value());
  }
  return std::nullopt;
}

std::optional<std::string> XmlElement::text() const {
  std::optional<std::string> out;
  for (pugi::xml_node child = node_.first_child(); child; child = child.next_sibling()) {
    pugi::xml_node_type type = child.type();
    if (type == pugi::node_element) break;
    if ((type == pugi::node_pcdata || type == pugi::node_cdata) && *child.value()) {
      if (!out) out.emplace();
      out->append(child.value());
    }
  }
  return out;
}

std::optional<std::string_view> XmlElement::text_view(std::string& joined) const {
  std::optional<std::string_view> out;
  bool copied = false;
  for (pugi::xml_node child = node_.first_child(); child; child = child.next_sibling()) {
    pugi::xml_node_type type = child.type();
    if (type == pugi::node_element) break;
    if ((type == pugi::node_pcdata || type == pugi::node_cdata) && *child.value()) {
      if (!out) {
        out = std::string_view(child.value());
        continue;
      }
      if (!copied) {
        joined.assign(*out);
        copied = true;
      }
      joined.append(child.value());
      out = joined;
    }
  }
  return out;
}

XmlElement XmlElement::find(std::string_view path) const {
  // Every child matching the first step is searched, as ElementTree does:
  // "size/height" finds a height inside the second <size> too.
  std::size_t slash = path.find('/');
  std::string_view step = path.substr(0, slash);
  for (pugi::xml_node child = first_element(node_); child; child = next_element(child)) {
    if (!same_name(step, child.name())) continue;
    if (slash == std::string_view::npos) return XmlElement(child);
    if (XmlElement found = XmlElement(child).find(path.substr(slash + 1))) return found;
  }
  return XmlElement();
}

std::optional<std::string> XmlElement::findtext(std::string_view path) const {
  XmlElement el = find(path);
  if (!el) return std::nullopt;
  return el.text().value_or(std::string());
}

pugi::xml_node XmlElement::next_element(pugi::xml_node node) {
  node = node.next_sibling();
  while (node && node.type() != pugi::node_element) node = node.next_sibling();
  return node;
}

pugi::xml_node XmlElement::first_element(pugi::xml_node node) {
  pugi::xml_node child = node.first_child();
  return child && child.type() != pugi::node_element ? next_element(child) : child;
}

struct XmlDocument::Storage {
  std::string buffer;  // parsed in place: the tree points into it
  pugi::xml_document doc;
};

XmlDocument::XmlDocument(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {}
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;
XmlDocument::~XmlDocument() = default;

XmlDocument XmlDocument::load_file(const std::string& path) {
  auto storage = std::make_unique<Storage>();
  storage->buffer = utils::read_file(path, MAX_XML_BYTES);
  return from_storage(std::move(storage), path, nullptr);
}

XmlDocument XmlDocument::parse(std::string_view text, std::string_view name) {
  auto storage = std::make_unique<Storage>();
  storage->buffer.assign(text);
  return from_storage(std::move(storage), name, nullptr);
}

XmlDocument XmlDocument::load_file_markup(const std::string& path, std::string* root_tag) {
  auto storage = std::make_unique<Storage>();
  storage->buffer = utils::read_file(path, MAX_XML_BYTES);
  std::string& buf = storage->buffer;
  if (!blank_text_unneeded(buf)) return from_storage(std::move(storage), path, root_tag);
  const detail::XmlProlog prolog = detail::read_prolog(buf);
  const Parse parse =
      parse_in_place(storage->doc, buf, prolog, PARSE_OPTIONS & ~pugi::parse_ws_pcdata);
  // Without blank text pugixml judges some faults at the document's edges differently: a
  // file it refuses is parsed again as load_file parses it, for the same outcome and message.
  if (!parse.result) {
    storage->buffer = utils::read_file(path, MAX_XML_BYTES);
    return from_storage(std::move(storage), path, root_tag);
  }
  Checker checker(path, buf);
  pugi::xml_node root = checked_root(checker, prolog, storage->doc, parse, buf, false, root_tag);
  XmlDocument doc(std::move(storage));
  doc.root_ = XmlElement(root);
  return doc;
}

XmlDocument XmlDocument::from_storage(std::unique_ptr<Storage> storage, std::string_view name,
                                      std::string* root_tag) {
  std::string& buf = storage->buffer;
  const detail::XmlProlog prolog = detail::read_prolog(buf);
  const Parse parse = parse_in_place(storage->doc, buf, prolog, PARSE_OPTIONS);
  Checker checker(name, buf);
  pugi::xml_node root = checked_root(checker, prolog, storage->doc, parse, buf, false, root_tag);
  XmlDocument doc(std::move(storage));
  doc.root_ = XmlElement(root);
  return doc;
}

XmlFileReader::XmlFileReader() = default;
XmlFileReader::~XmlFileReader() = default;

XmlElement XmlFileReader::load_file(const std::string& path) {
  utils::read_file_into(path, MAX_XML_BYTES, buffer_);
  return parse(path);
}

XmlElement XmlFileReader::load_file_at(const utils::OpenDir& dir, const std::string& name,
                                       const std::string& path) {
  utils::read_file_at(dir, name, path, MAX_XML_BYTES, buffer_);
  return parse(path);
}

XmlElement XmlFileReader::parse(const std::string& path) {
  const bool plain = plain_document(buffer_);
  const detail::XmlProlog prolog = detail::read_prolog(buffer_);
  const Parse parse = parse_in_place(doc_, buffer_, prolog, PARSE_OPTIONS);
  Checker checker(path, buffer_);
  return XmlElement(checked_root(checker, prolog, doc_, parse, buffer_, plain, nullptr));
}

}  // namespace nemrak::data::parsers
