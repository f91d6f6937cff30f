#include "nemrak/utils/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <span>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/files.hpp"
#include "nemrak/utils/paths.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/utf8.hpp"

namespace nemrak::utils {
namespace detail {

using json = nlohmann::ordered_json;

const std::string TAG = "tag:yaml.org,2002:";

// Configuration files are small; anything this large is a mistake.
constexpr std::uint64_t MAX_YAML_BYTES = std::uint64_t{64} << 20;

// Python refuses to turn more decimal digits than this into an int (or an int
// into text); integers are kept as their decimal text, so the same bound holds.
constexpr std::size_t MAX_INT_DIGITS = 4300;

// An integer whose decimal text would exceed MAX_INT_DIGITS.
struct IntegerTooLarge {
  std::size_t digits;
};

// Non-negative integer of at most MAX_INT_DIGITS decimal digits, in base-1e9
// limbs (least significant first). The bound keeps every conversion cheap.
class BigUint {
 public:
  void mul_add(std::uint32_t mul, std::uint32_t add) {
    std::uint64_t carry = add;
    for (auto& limb : limbs_) {
      std::uint64_t v = std::uint64_t{limb} * mul + carry;
      limb = static_cast<std::uint32_t>(v % BASE);
      carry = v / BASE;
    }
    while (carry) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % BASE));
      carry /= BASE;
    }
    if (limbs_.size() > MAX_LIMBS) throw IntegerTooLarge{limbs_.size() * 9};
  }
  std::string decimal() const {
    if (limbs_.empty()) return "0";
    std::string out = std::to_string(limbs_.back());
    char buf[16];
    for (auto it = limbs_.rbegin() + 1; it != limbs_.rend(); ++it) {
      std::snprintf(buf, sizeof buf, "%09u", *it);
      out += buf;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t BASE = 1000000000;
  static constexpr std::size_t MAX_LIMBS = MAX_INT_DIGITS / 9 + 1;
  std::vector<std::uint32_t> limbs_;
};

bool all_of(std::string_view s, std::string_view allowed) {
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return allowed.find(c) != std::string_view::npos; });
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view DEC = "0123456789_";

// ":" followed by one or two digits, the first of two in 0..5, repeated at least once.
bool is_sexagesimal_tail(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != ':') return false;
    ++i;
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i]) && i - start < 2) ++i;
    std::size_t n = i - start;
    if (n == 0 || (n == 2 && s[start] > '5')) return false;
  }
  return true;
}

std::string_view strip_sign(std::string_view s) {
  return (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
}

// YAML 1.1 int: [-+]?0b[01_]+ | [-+]?0[0-7_]+ | [-+]?(0|[1-9][0-9_]*) |
// [-+]?0x[0-9a-fA-F_]+ | [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
bool looks_int(std::string_view s) {
  std::string_view r = strip_sign(s);
  if (r.empty()) return false;
  if (r.size() > 2 && r.substr(0, 2) == "0b") return all_of(r.substr(2), "01_");
  if (r.size() > 2 && r.substr(0, 2) == "0x") return all_of(r.substr(2), "0123456789abcdefABCDEF_");
  if (r[0] == '0') return r.size() == 1 || all_of(r.substr(1), "01234567_");
  if (r[0] < '1' || r[0] > '9') return false;
  std::size_t colon = r.find(':');
  if (colon == std::string_view::npos) return all_of(r, DEC);
  return all_of(r.substr(0, colon), DEC) && is_sexagesimal_tail(r.substr(colon));
}

bool is_exponent(std::string_view s) {  // [eE][-+][0-9]+ or nothing
  if (s.empty()) return true;
  return s.size() >= 3 && (s[0] == 'e' || s[0] == 'E') && (s[1] == '-' || s[1] == '+') &&
         all_of(s.substr(2), "0123456789");
}

// YAML 1.1 float: [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)? | \.[0-9][0-9_]*([eE][-+][0-9]+)? |
// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]* | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool looks_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (s.empty()) return false;
  if (s[0] == '.' && s.size() > 1 && is_digit(s[1])) {
    std::size_t e = s.find_first_of("eE");
    return all_of(s.substr(1, e - 1), DEC) && is_exponent(e == s.npos ? "" : s.substr(e));
  }
  std::string_view r = strip_sign(s);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  if (r.empty() || !is_digit(r[0])) return false;
  std::size_t dot = r.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view head = r.substr(0, dot), tail = r.substr(dot + 1);
  std::size_t colon = head.find(':');
  if (colon != std::string_view::npos)
    return all_of(head.substr(0, colon), DEC) && is_sexagesimal_tail(head.substr(colon)) &&
           all_of(tail, DEC);
  std::size_t e = tail.find_first_of("eE");
  return all_of(head, DEC) && all_of(tail.substr(0, e), DEC) &&
         is_exponent(e == tail.npos ? "" : tail.substr(e));
}

constexpr std::string_view TRUE_WORDS[] = {"true", "True", "TRUE", "yes", "Yes",
                                           "YES",  "on",   "On",   "ON"};
constexpr std::string_view FALSE_WORDS[] = {"false", "False", "FALSE", "no", "No",
                                            "NO",    "off",   "Off",   "OFF"};

bool is_null_word(std::string_view s) { return s == "null" || s == "Null" || s == "NULL"; }

// A plain scalar that starts with an ASCII letter and is no boolean or null
// word resolves to str: every number, timestamp and special form starts with
// a digit, a sign, a dot, "~", "=" or "<".
bool plain_is_text(std::string_view s) {
  if (s.empty() || (s[0] | 0x20) < 'a' || (s[0] | 0x20) > 'z') return false;
  if (std::string_view("tTfFyYnNoO").find(s[0]) == std::string_view::npos) return true;
  for (const auto& words : {std::span(TRUE_WORDS), std::span(FALSE_WORDS)}) {
    for (const std::string_view w : words)
      if (s == w) return false;
  }
  return !is_null_word(s);
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

std::vector<std::string> split_colons(const std::string& s) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  return parts;
}

json integer_value(bool negative, std::string digits) {
  if (digits.size() > MAX_INT_DIGITS) throw IntegerTooLarge{digits.size()};
  if (digits == "0") negative = false;
  std::string text = (negative ? "-" : "") + digits;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && end == text.data() + text.size()) return v;
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return json::binary(std::move(bytes), YAML_BIGINT);
}

// Assumes looks_int(s) or text that an explicit !!int tag vouches for; nullopt
// when the digits do not form a number. IntegerTooLarge beyond Python's limit.
std::optional<json> construct_int(std::string_view s) {
  // Most integers are short decimals without sign, underscores or leading zero.
  if (!s.empty() && s.size() <= 18 && s[0] >= '1' && s[0] <= '9') {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc() && end == s.data() + s.size()) return json(value);
  }
  std::string v = without_underscores(s);
  bool negative = !v.empty() && v[0] == '-';
  std::string_view r = strip_sign(v);
  std::string_view digits;
  std::uint32_t base = 10;
  if (r.substr(0, 2) == "0b") {
    digits = r.substr(2), base = 2;
  } else if (r.substr(0, 2) == "0x") {
    digits = r.substr(2), base = 16;
  } else if (r.size() > 1 && r[0] == '0') {
    digits = r.substr(1), base = 8;
  } else if (r.find(':') != std::string_view::npos) {
    BigUint acc;
    auto parts = split_colons(std::string(r));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty() || !all_of(parts[i], "0123456789")) return std::nullopt;
      if (i == 0) {
        if (parts[i].size() > MAX_INT_DIGITS) throw IntegerTooLarge{parts[i].size()};
        for (char c : parts[i]) acc.mul_add(10, static_cast<std::uint32_t>(c - '0'));
      } else {
        if (parts[i].size() > 2) return std::nullopt;
        acc.mul_add(60, static_cast<std::uint32_t>(std::stoul(parts[i])));
      }
    }
    return integer_value(negative, acc.decimal());
  } else {
    digits = r;
  }
  constexpr std::string_view HEX = "0123456789abcdefABCDEF";
  if (digits.empty() || !all_of(digits, base == 16 ? HEX : HEX.substr(0, base)))
    return std::nullopt;
  if (base == 10) return integer_value(negative, std::string(digits));
  // Power-of-two bases: the value is converted to decimal, which the digit
  // bound in BigUint keeps short.
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return integer_value(negative, "0");
  BigUint acc;
  for (char c : digits.substr(first)) {
    std::uint32_t d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    acc.mul_add(base, d);
  }
  return integer_value(negative, acc.decimal());
}

std::optional<double> plain_double(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  // Beyond the double range Python gives inf or zero, as strtod does.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(s).c_str(), nullptr);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<json> construct_float(std::string_view s) {
  std::string v = without_underscores(s);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  double sign = (!v.empty() && v[0] == '-') ? -1.0 : 1.0;
  std::string r(strip_sign(v));
  if (r == ".inf") return sign * HUGE_VAL;
  if (r == ".nan") return std::nan("");
  if (r.find(':') != std::string::npos) {
    auto parts = split_colons(r);
    double value = 0.0, base = 1.0;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      auto digit = plain_double(*it);
      if (!digit) return std::nullopt;
      value += *digit * base;
      base *= 60;
    }
    return sign * value;
  }
  auto value = plain_double(r);
  if (!value) return std::nullopt;
  return sign * *value;
}

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// Reads 1..max digits at s[i]; false when fewer than min.
bool read_digits(std::string_view s, std::size_t& i, std::size_t min, std::size_t max, int& out) {
  std::size_t start = i;
  out = 0;
  while (i < s.size() && is_digit(s[i]) && i - start < max) out = out * 10 + (s[i++] - '0');
  return i - start >= min;
}

bool expect(std::string_view s, std::size_t& i, char c) {
  if (i < s.size() && s[i] == c) return ++i, true;
  return false;
}

struct Timestamp {
  bool valid = false;  // fields in range (the text may match and still be no date)
  std::string iso;
};

// YAML 1.1 timestamp: YYYY-MM-DD, or YYYY-M-D followed by [Tt] or blanks, H:MM:SS[.frac]
// and an optional zone (Z or +-H[H][:MM]). nullopt when the text is no timestamp.
std::optional<Timestamp> parse_timestamp(std::string_view s) {
  std::size_t i = 0;
  int year, month, day, hour, minute, second, tz_hour = 0, tz_minute = 0;
  if (!read_digits(s, i, 4, 4, year) || !expect(s, i, '-')) return std::nullopt;
  std::size_t m0 = i;
  if (!read_digits(s, i, 1, 2, month) || !expect(s, i, '-')) return std::nullopt;
  std::size_t d0 = i;
  if (!read_digits(s, i, 1, 2, day)) return std::nullopt;
  char buf[64];
  auto date_valid = [&] {
    return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
  };
  if (i == s.size()) {
    if (d0 - m0 != 3 || i - d0 != 2) return std::nullopt;  // the date-only form is zero-padded
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return Timestamp{date_valid(), buf};
  }
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else {
    std::size_t b = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == b) return std::nullopt;
  }
  if (!read_digits(s, i, 1, 2, hour) || !expect(s, i, ':') || !read_digits(s, i, 2, 2, minute) ||
      !expect(s, i, ':') || !read_digits(s, i, 2, 2, second))
    return std::nullopt;
  int micro = 0;
  if (expect(s, i, '.')) {
    std::size_t f0 = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    std::string frac(s.substr(f0, std::min<std::size_t>(i - f0, 6)));
    frac.resize(6, '0');
    micro = std::stoi(frac);
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  std::string zone;
  bool zone_valid = true;
  if (i < s.size()) {
    if (s[i] == 'Z') {
      ++i;
      zone = "+00:00";
    } else if (s[i] == '-' || s[i] == '+') {
      char zsign = s[i++];
      if (!read_digits(s, i, 1, 2, tz_hour)) return std::nullopt;
      if (expect(s, i, ':') && !read_digits(s, i, 2, 2, tz_minute)) return std::nullopt;
      int offset = tz_hour * 60 + tz_minute;
      zone_valid = offset < 24 * 60;
      std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset == 0 ? '+' : zsign, offset / 60,
                    offset % 60);
      zone = buf;
    } else {
      return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
  } else if (s.back() == ' ' || s.back() == '\t') {
    return std::nullopt;  // blanks are only allowed before a zone
  }
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute,
                second);
  std::string iso = buf;
  if (micro) {
    std::snprintf(buf, sizeof buf, ".%06d", micro);
    iso += buf;
  }
  bool valid = date_valid() && hour < 24 && minute < 60 && second < 60 && zone_valid;
  return Timestamp{valid, iso + zone};
}

json special(const std::string& text, std::uint8_t subtype) {
  return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), subtype);
}

// One node of the composed document. Aliases are not nodes: a parent lists the
// aliased node's index again, so the graph is acyclic and shares subtrees.
struct Node {
  enum Kind : std::uint8_t { SCALAR, SEQUENCE, MAPPING };
  Kind kind = SCALAR;
  bool implicit = false;  // untagged (or "!") plain scalar: typed by its text
  std::uint32_t tag = 0;  // index into Document::tags; 0 = no explicit tag
  std::uint32_t line = 0, column = 0;
  std::uint32_t first = 0, count = 0;  // children in Document::edges (mappings: key, value, ...)
  std::uint64_t expanded = 1;          // nodes once aliases and merges are expanded
  std::uint32_t value_offset = 0, value_size = 0;  // scalar text in Document::text
};

struct Document {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> edges;
  std::vector<std::string> tags{""};
  std::string text;  // every scalar's text, one after another
  std::uint32_t root = 0;
  bool empty = true;
  std::uint64_t events = 0;  // nodes and aliases as written
  // Character spans of quoted and block scalars, in document order.
  std::vector<std::pair<std::size_t, std::size_t>> quoted;
};

constexpr int MAX_DEPTH = 512;
constexpr std::uint64_t EXPANSION_CAP = std::uint64_t{1} << 62;

// Explicit-expansion budget: generous for real files, tied to the input so
// that an alias or merge bomb is refused before anything is materialised.
std::uint64_t expansion_budget(std::uint64_t events) {
  return std::max<std::uint64_t>(100'000, 100 * events);
}

[[noreturn]] void fail_at(const std::string& name, std::uint64_t line, std::uint64_t column,
                          const std::string& what) {
  throw ValueError(name + ": line " + std::to_string(line + 1) + ", column " +
                   std::to_string(column + 1) + ": " + what);
}

// libyaml lets a tab separate tokens in places where PyYAML's scanner does
// not: PyYAML accepts a tab only inside quoted and block scalars and comments.
// Every other tab of a parsed document is reported as PyYAML reports it.
void check_tabs(std::string_view text, const Document& doc, const std::string& name) {
  if (text.find('\t') == std::string_view::npos) return;
  auto inside = [&](std::size_t index) {
    auto it = std::upper_bound(doc.quoted.begin(), doc.quoted.end(), index,
                               [](std::size_t i, const auto& span) { return i < span.first; });
    return it != doc.quoted.begin() && index < std::prev(it)->second;
  };
  std::size_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  std::size_t index = 0, line = 0, column = 0, line_start = start;
  for (std::size_t p = start; p < text.size(); ++p) {
    char c = text[p];
    if (U8_IS_TRAIL(c)) continue;
    if (c == '\t' && !inside(index)) {
      // A comment: a '#' at the line's start or after a blank, outside any quoted scalar.
      bool comment = false;
      std::size_t chars_back = 0;
      for (std::size_t q = p; q-- > line_start && !comment;) {
        if (U8_IS_TRAIL(text[q])) continue;
        ++chars_back;
        comment = text[q] == '#' && (q == line_start || text[q - 1] == ' ') &&
                  !inside(index - chars_back);
      }
      if (!comment)
        fail_at(name, line, column, "found character '\\t' that cannot start any token");
    }
    bool crlf = c == '\r' && p + 1 < text.size() && text[p + 1] == '\n';
    bool brk = (c == '\n' || c == '\r') && !crlf;
    ++index, ++column;
    if (crlf) ++index, ++p;
    if (brk || crlf) ++line, column = 0, line_start = p + 1;
  }
}

class Parser {
 public:
  Parser(std::string_view text, const std::string& name) : name_(name) {
    if (!yaml_parser_initialize(&parser_)) throw ValueError(name + ": out of memory");
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  const yaml_event_t& next() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) fail();
    has_event_ = true;
    return event_;
  }

 private:
  [[noreturn]] void fail() const {
    const char* problem = parser_.problem ? parser_.problem : "invalid YAML";
    if (parser_.error == YAML_READER_ERROR)
      throw ValueError(name_ + ": " + problem + " at byte " +
                       std::to_string(parser_.problem_offset));
    if (parser_.error == YAML_MEMORY_ERROR) throw ValueError(name_ + ": out of memory");
    std::string what = problem;
    if (parser_.context) what = std::string(parser_.context) + ": " + what;
    fail_at(name_, parser_.problem_mark.line, parser_.problem_mark.column, what);
  }

  const std::string& name_;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
};

// Builds the node graph from libyaml's events, counting what the graph would
// expand to as each node completes.
class Composer {
 public:
  Composer(std::string_view text, const std::string& name) : name_(name), parser_(text, name) {
    // Nearly every node takes at least one character of text. Reserving that
    // much address space up front costs no memory until it is used, and spares
    // the copies (and page faults) of growing the arrays step by step.
    const std::size_t estimate = std::min<std::size_t>(text.size() + 16, std::size_t{1} << 22);
    doc_.nodes.reserve(estimate);
    doc_.edges.reserve(estimate);
    doc_.text.reserve(text.size());  // scalars' text rarely outgrows the document's
  }

  Document compose() {
    std::size_t documents = 0;
    for (;;) {
      const yaml_event_t& e = parser_.next();
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          return std::move(doc_);
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1)
            throw ValueError(name_ + ": expected a single document in the stream");
          anchors_.clear();
          break;
        case YAML_ALIAS_EVENT:
          alias(e);
          break;
        case YAML_SCALAR_EVENT:
          scalar(e);
          break;
        case YAML_SEQUENCE_START_EVENT:
          open(e, Node::SEQUENCE, e.data.sequence_start.anchor, e.data.sequence_start.tag);
          break;
        case YAML_MAPPING_START_EVENT:
          open(e, Node::MAPPING, e.data.mapping_start.anchor, e.data.mapping_start.tag);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          close();
          break;
        default:
          break;
      }
    }
  }

 private:
  struct Open {
    std::uint32_t node;
    std::size_t first_pending;
  };

  static std::string_view text_of(const yaml_char_t* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
  }

  std::uint32_t tag_index(std::string_view tag) {
    if (tag.empty() || tag == "!") return 0;
    for (std::uint32_t i = 1; i < doc_.tags.size(); ++i)
      if (doc_.tags[i] == tag) return i;
    doc_.tags.emplace_back(tag);
    return static_cast<std::uint32_t>(doc_.tags.size() - 1);
  }

  std::uint32_t add(const yaml_event_t& e, Node::Kind kind, const yaml_char_t* anchor,
                    const yaml_char_t* tag) {
    if (doc_.nodes.size() >= std::numeric_limits<std::uint32_t>::max())
      fail_at(name_, e.start_mark.line, e.start_mark.column, "too many nodes");
    Node node;
    node.kind = kind;
    node.tag = tag_index(text_of(tag));
    node.line = static_cast<std::uint32_t>(e.start_mark.line);
    node.column = static_cast<std::uint32_t>(e.start_mark.column);
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    doc_.nodes.push_back(std::move(node));
    if (anchor) {
      auto [it, inserted] = anchors_.try_emplace(std::string(text_of(anchor)), index);
      if (!inserted) {
        fail_at(name_, e.start_mark.line, e.start_mark.column,
                "found duplicate anchor " + repr_str(it->first));
      }
    }
    ++doc_.events;
    attach(index);
    return index;
  }

  void attach(std::uint32_t index) {
    if (stack_.empty()) {
      doc_.root = index;
      doc_.empty = false;
    } else {
      pending_.push_back(index);
    }
  }

  void alias(const yaml_event_t& e) {
    auto it = anchors_.find(std::string(text_of(e.data.alias.anchor)));
    if (it == anchors_.end()) {
      fail_at(name_, e.start_mark.line, e.start_mark.column,
              "found undefined alias " + repr_str(std::string(text_of(e.data.alias.anchor))));
    }
    for (const Open& o : stack_) {
      if (o.node == it->second) {
        fail_at(name_, e.start_mark.line, e.start_mark.column,
                "found a recursive alias " + repr_str(it->first));
      }
    }
    ++doc_.events;
    attach(it->second);
  }

  void scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    if (s.style != YAML_PLAIN_SCALAR_STYLE)
      doc_.quoted.emplace_back(e.start_mark.index, e.end_mark.index);
    std::uint32_t index = add(e, Node::SCALAR, s.anchor, s.tag);
    Node& node = doc_.nodes[index];
    if (doc_.text.size() + s.length > std::numeric_limits<std::uint32_t>::max())
      fail_at(name_, e.start_mark.line, e.start_mark.column, "document too large");
    node.value_offset = static_cast<std::uint32_t>(doc_.text.size());
    node.value_size = static_cast<std::uint32_t>(s.length);
    doc_.text.append(reinterpret_cast<const char*>(s.value), s.length);
    node.implicit = node.tag == 0 && s.plain_implicit;
  }

  void open(const yaml_event_t& e, Node::Kind kind, const yaml_char_t* anchor,
            const yaml_char_t* tag) {
    if (stack_.size() >= MAX_DEPTH)
      fail_at(name_, e.start_mark.line, e.start_mark.column, "nesting too deep");
    std::uint32_t index = add(e, kind, anchor, tag);
    stack_.push_back({index, pending_.size()});
  }

  void close() {
    const Open o = stack_.back();
    stack_.pop_back();
    Node& node = doc_.nodes[o.node];
    node.first = static_cast<std::uint32_t>(doc_.edges.size());
    node.count = static_cast<std::uint32_t>(pending_.size() - o.first_pending);
    doc_.edges.insert(doc_.edges.end(),
                      pending_.begin() + static_cast<std::ptrdiff_t>(o.first_pending),
                      pending_.end());
    pending_.resize(o.first_pending);
    // Every child is complete, so its expansion is known: a merge key adds the
    // merged mappings' pairs in place of itself.
    std::uint64_t total = 1;
    for (std::uint32_t i = 0; i < node.count; ++i) {
      total = std::min(EXPANSION_CAP, total + doc_.nodes[doc_.edges[node.first + i]].expanded);
    }
    node.expanded = total;
  }

  const std::string& name_;
  Parser parser_;
  Document doc_;
  std::vector<Open> stack_;
  std::vector<std::uint32_t> pending_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
};

// Materialises the composed graph as PyYAML's safe constructor would.
class Builder {
 public:
  Builder(const Document& doc, const std::string& name, bool refuse_repeated_keys)
      : doc_(doc), name_(name), refuse_repeated_(refuse_repeated_keys) {}

  json build() {
    if (doc_.empty) return nullptr;
    const Node& root = doc_.nodes[doc_.root];
    if (root.expanded > expansion_budget(doc_.events)) {
      fail(root, "the document expands to more than " +
                     std::to_string(expansion_budget(doc_.events)) +
                     " nodes through aliases and merges");
    }
    return build(doc_.root, 0);
  }

 private:
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

  const Node& node(std::uint32_t i) const { return doc_.nodes[i]; }
  std::uint32_t child(const Node& n, std::uint32_t k) const { return doc_.edges[n.first + k]; }
  const std::string& tag(const Node& n) const { return doc_.tags[n.tag]; }
  std::string_view value(const Node& n) const {
    return std::string_view(doc_.text).substr(n.value_offset, n.value_size);
  }

  [[noreturn]] void fail(const Node& n, const std::string& what) const {
    fail_at(name_, n.line, n.column, what);
  }
  [[noreturn]] void unsupported(const std::string& tag, const Node& n) const {
    fail(n, "could not determine a constructor for the tag " + repr_str(tag));
  }

  // The tag PyYAML resolves a scalar key to, where it matters for mappings.
  bool is_merge_key(const Node& key) const {
    if (key.kind != Node::SCALAR) return false;
    return key.implicit ? value(key) == "<<" : tag(key) == TAG + "merge";
  }
  bool is_value_key(const Node& key) const {
    if (key.kind != Node::SCALAR) return false;
    return key.implicit ? value(key) == "=" : tag(key) == TAG + "value";
  }

  json build(std::uint32_t index, int depth) {
    const Node& n = node(index);
    if (depth > MAX_DEPTH) fail(n, "nesting too deep");
    switch (n.kind) {
      case Node::SCALAR:
        return scalar(n);
      case Node::SEQUENCE: {
        if (n.tag != 0 && tag(n) != TAG + "seq") unsupported(tag(n), n);
        json out = json::array();
        out.get_ref<json::array_t&>().reserve(n.count);
        for (std::uint32_t k = 0; k < n.count; ++k) {
          if (refuse_repeated_) where_.push_back("[" + std::to_string(k) + "]");
          out.push_back(build(child(n, k), depth + 1));
          if (refuse_repeated_) where_.pop_back();
        }
        return out;
      }
      case Node::MAPPING: {
        if (n.tag != 0 && tag(n) != TAG + "map") unsupported(tag(n), n);
        if (refuse_repeated_) refuse_repeated_keys(n, depth);
        // The pairs go on a stack shared by the nested mappings: each takes
        // its own off the top once built, sparing an allocation per mapping.
        const std::size_t start = pairs_.size();
        flatten(index, depth, pairs_);
        const std::size_t end = pairs_.size();
        // Appended to ordered_json's storage directly: its own insertion looks
        // each key up by a linear scan, quadratic over a large mapping.
        json out = json::object();
        auto& entries = static_cast<Entries&>(out.get_ref<json::object_t&>());
        entries.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) {
          const auto [key, value] = pairs_[i];  // a copy: nested mappings grow the stack
          std::string text = key_text(key, depth);
          if (refuse_repeated_) where_.push_back(text);
          entries.emplace_back(std::move(text), build(value, depth + 1));
          if (refuse_repeated_) where_.pop_back();
        }
        pairs_.resize(start);
        keep_last_values(entries);
        return out;
      }
    }
    return nullptr;
  }

  // A key written twice in one mapping, named by its dotted path and placed at
  // the repeat. Keys merged in through "<<" are overridden by design, not repeated.
  void refuse_repeated_keys(const Node& map, int depth) {
    std::vector<std::string> seen;
    for (std::uint32_t k = 0; k + 1 < map.count; k += 2) {
      const std::uint32_t key = child(map, k);
      if (is_merge_key(node(key))) continue;
      std::string text = key_text(key, depth);
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) {
        std::string dotted;
        for (const std::string& part : where_) {
          dotted += (dotted.empty() || part.front() == '[' ? "" : ".") + part;
        }
        dotted += (dotted.empty() ? "" : ".") + text;
        fail(node(key), "repeated key " + repr_str(dotted));
      }
      seen.push_back(std::move(text));
    }
  }

  // ordered_json's storage for an object's members.
  using Entries = std::vector<std::pair<const std::string, json>>;

  // A repeated key keeps its first position and takes its last value, as a
  // Python dict does. Equal keys are found by sorting positions, which needs
  // neither a hash table nor a scan per key.
  static void keep_last_values(Entries& entries) {
    const std::size_t n = entries.size();
    if (n < 2) return;
    if (n <= 16) {  // most mappings: comparing every pair is cheaper than sorting
      bool repeated = false;
      for (std::size_t i = 1; i < n && !repeated; ++i) {
        for (std::size_t j = 0; j < i && !repeated; ++j)
          repeated = entries[i].first == entries[j].first;
      }
      if (!repeated) return;
    }
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return entries[a].first < entries[b].first;
    });
    std::vector<bool> dropped(n, false);
    bool any = false;
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i + 1;
      while (j < n && entries[order[j]].first == entries[order[i]].first) ++j;
      if (j - i > 1) {
        entries[order[i]].second = std::move(entries[order[j - 1]].second);
        for (std::size_t k = i + 1; k < j; ++k) dropped[order[k]] = true;
        any = true;
      }
      i = j;
    }
    if (!any) return;
    Entries kept;  // keys are const in place: copied, on this rare path only
    kept.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
      if (!dropped[r]) kept.emplace_back(entries[r].first, std::move(entries[r].second));
    }
    entries.swap(kept);
  }

  // Merged pairs first, then the mapping's own; later pairs override earlier
  // ones, so explicit keys win and, in a list of merged mappings, earlier ones.
  void flatten(std::uint32_t index, int depth, Pairs& out) {
    const Node& map = node(index);
    if (depth > MAX_DEPTH) fail(map, "nesting too deep");
    Pairs merged;
    std::size_t own_start = out.size();
    for (std::uint32_t k = 0; k + 1 < map.count; k += 2) {
      std::uint32_t key = child(map, k), value = child(map, k + 1);
      if (!is_merge_key(node(key))) {
        out.emplace_back(key, value);
        continue;
      }
      const Node& v = node(value);
      if (v.kind == Node::MAPPING) {
        flatten(value, depth + 1, merged);
      } else if (v.kind == Node::SEQUENCE) {
        std::vector<Pairs> subs(v.count);
        for (std::uint32_t j = 0; j < v.count; ++j) {
          if (node(child(v, j)).kind != Node::MAPPING)
            fail(node(child(v, j)), "expected a mapping for merging");
          flatten(child(v, j), depth + 1, subs[j]);
        }
        for (auto it = subs.rbegin(); it != subs.rend(); ++it)
          merged.insert(merged.end(), it->begin(), it->end());
      } else {
        fail(v, "expected a mapping or list of mappings for merging");
      }
    }
    if (!merged.empty()) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(own_start), merged.begin(),
                 merged.end());
    }
  }

  // A key as Python's str() of the loaded key.
  std::string key_text(std::uint32_t index, int depth) {
    const Node& key = node(index);
    if (key.kind != Node::SCALAR) fail(key, "found unhashable key");
    if (is_value_key(key)) return std::string(value(key));  // a "=" key is read as text
    // Untagged text keys, by far the most common, skip the typed value.
    if (key.tag == 0 && (!key.implicit || plain_is_text(value(key))))
      return std::string(value(key));
    json k = build(index, depth + 1);
    if (auto text = yaml_special_text(k)) {
      // str() of a datetime separates date and time by a blank, not "T".
      if (k.get_binary().subtype() == YAML_TIMESTAMP && text->size() > 10) (*text)[10] = ' ';
      return *text;
    }
    return text_form(k);
  }

  json scalar(const Node& n) {
    try {
      return typed_scalar(n);
    } catch (const IntegerTooLarge& e) {
      fail(n, "integer of " + std::to_string(e.digits) + " digits exceeds the limit of " +
                  std::to_string(MAX_INT_DIGITS) + " digits");
    }
  }

  json typed_scalar(const Node& n) {
    const std::string_view text = value(n);
    if (n.implicit) return plain(n, text);
    if (n.tag == 0) return std::string(text);  // quoted, literal or folded
    const std::string& t = tag(n);
    if (t == TAG + "str") return std::string(text);
    if (t == TAG + "null") return nullptr;
    if (t == TAG + "bool") {
      std::string lower(text);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (lower == "yes" || lower == "true" || lower == "on") return true;
      if (lower == "no" || lower == "false" || lower == "off") return false;
      fail(n, "invalid boolean " + repr_str(text));
    }
    if (t == TAG + "int") {
      if (auto v = construct_int(text)) return *v;
      fail(n, "invalid int " + repr_str(text));
    }
    if (t == TAG + "float") {
      if (auto v = construct_float(text)) return *v;
      fail(n, "invalid float " + repr_str(text));
    }
    if (t == TAG + "timestamp") {
      if (auto ts = parse_timestamp(text); ts && ts->valid) return special(ts->iso, YAML_TIMESTAMP);
      fail(n, "invalid timestamp " + repr_str(text));
    }
    unsupported(t, n);
  }

  json plain(const Node& n, std::string_view s) {
    if (plain_is_text(s)) return std::string(s);
    for (const std::string_view w : TRUE_WORDS)
      if (s == w) return true;
    for (const std::string_view w : FALSE_WORDS)
      if (s == w) return false;
    if (s.empty() || s == "~" || is_null_word(s)) return nullptr;
    // Outside a mapping key these resolve to tags that the safe loader cannot construct.
    if (s == "=" || s == "<<") unsupported(TAG + (s == "=" ? "value" : "merge"), n);
    if (looks_float(s)) {
      if (auto v = construct_float(s)) return *v;
    }
    if (looks_int(s)) {
      if (auto v = construct_int(s)) return *v;
      fail(n, "invalid int " + repr_str(s));  // "0b_": matches the pattern, holds no digit
    }
    if (auto ts = parse_timestamp(s)) {
      if (!ts->valid) fail(n, "invalid timestamp " + repr_str(s));
      return special(ts->iso, YAML_TIMESTAMP);
    }
    return std::string(s);
  }

  const Document& doc_;
  const std::string& name_;
  const bool refuse_repeated_;
  std::vector<std::string> where_;  // keys and [indices] down to the node being built
  Pairs pairs_;                     // the (key, value) pairs of the mappings being built
};

// PyYAML reads only valid UTF-8 and printable characters (tab, newlines, NEL
// and everything outside the C0/C1 controls, surrogates and U+FFFE/U+FFFF).
void check_text(std::string_view text, const std::string& name) {
  utils::for_each_code_point(text, [&](std::int32_t cp, std::size_t start, std::size_t) {
    NEMRAK_CHECK(cp >= 0, ValueError, "{}: invalid UTF-8 at byte {}", name, start);
    const bool printable = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) ||
                           cp == 0x85 || (cp >= 0xA0 && cp <= 0xD7FF) ||
                           (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!printable) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "#x%04x", static_cast<unsigned>(cp));
      throw ValueError(name + ": unacceptable character " + buf +
                       ": special characters are not allowed");
    }
  });
}

}  // namespace detail

nlohmann::ordered_json load_yaml_text(std::string_view text, const std::string& name,
                                      const YamlOptions& options) {
  detail::check_text(text, name);
  detail::Document doc = detail::Composer(text, name).compose();
  detail::check_tabs(text, doc, name);
  return detail::Builder(doc, name, options.refuse_repeated_keys).build();
}

nlohmann::ordered_json load_yaml(const std::string& path, const YamlOptions& options) {
  return load_yaml_text(read_file(path, detail::MAX_YAML_BYTES), path, options);
}

std::optional<std::string> yaml_special_text(const nlohmann::ordered_json& v) {
  if (!v.is_binary() || !v.get_binary().has_subtype()) return std::nullopt;
  const auto& b = v.get_binary();
  if (b.subtype() != YAML_TIMESTAMP && b.subtype() != YAML_BIGINT) return std::nullopt;
  return std::string(b.begin(), b.end());
}

}  // namespace nemrak::utils
