#include "nemrak/utils/yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/paths.hpp"
#include "nemrak/utils/pyfmt.hpp"

namespace nemrak::utils {
namespace detail {

using json = nlohmann::ordered_json;

const std::string TAG = "tag:yaml.org,2002:";

// Non-negative integer of any size, in base-1e9 limbs (least significant first).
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

json integer_value(bool negative, const BigUint& magnitude) {
  std::string digits = magnitude.decimal();
  std::int64_t v = 0;
  std::string text = (negative ? "-" : "") + digits;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && end == text.data() + text.size()) return v;
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return json::binary(std::move(bytes), YAML_BIGINT);
}

void accumulate(BigUint& acc, std::string_view digits, std::uint32_t base) {
  for (char c : digits) {
    std::uint32_t d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    acc.mul_add(base, d);
  }
}

// Assumes looks_int(s) or text that an explicit !!int tag vouches for; nullopt
// when the digits do not form a number.
std::optional<json> construct_int(std::string_view s) {
  std::string v = without_underscores(s);
  bool negative = !v.empty() && v[0] == '-';
  std::string_view r = strip_sign(v);
  BigUint acc;
  std::string_view digits;
  std::uint32_t base = 10;
  if (r.substr(0, 2) == "0b") {
    digits = r.substr(2), base = 2;
  } else if (r.substr(0, 2) == "0x") {
    digits = r.substr(2), base = 16;
  } else if (r.size() > 1 && r[0] == '0') {
    digits = r.substr(1), base = 8;
  } else if (r.find(':') != std::string_view::npos) {
    auto parts = split_colons(std::string(r));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty() || !all_of(parts[i], "0123456789")) return std::nullopt;
      if (i == 0) {
        accumulate(acc, parts[i], 10);
      } else {
        if (parts[i].size() > 2) return std::nullopt;
        acc.mul_add(60, static_cast<std::uint32_t>(std::stoul(parts[i])));
      }
    }
    return integer_value(negative, acc);
  } else {
    digits = r;
  }
  constexpr std::string_view HEX = "0123456789abcdefABCDEF";
  if (digits.empty() || !all_of(digits, base == 16 ? HEX : HEX.substr(0, base)))
    return std::nullopt;
  accumulate(acc, digits, base);
  return integer_value(negative, acc);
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

class Builder {
 public:
  explicit Builder(const std::string& name) : name_(name) {}

  json build(const YAML::Node& node, int depth = 0) {
    // Aliases may form cycles or expand exponentially; neither has a JSON form.
    if (depth > MAX_DEPTH) fail(node, "nesting too deep");
    if (++nodes_ > MAX_NODES) fail(node, "too many nodes after expanding aliases");
    const std::string& tag = node.Tag();
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
        return nullptr;
      case YAML::NodeType::Null:  // an empty plain scalar, or null spelled out
        if (tag.empty() || tag == "?" || tag == "!" || tag == TAG + "null") return nullptr;
        return scalar(node);
      case YAML::NodeType::Scalar:
        return scalar(node);
      case YAML::NodeType::Sequence: {
        if (tag != "?" && tag != "!" && tag != TAG + "seq") unsupported(node);
        json out = json::array();
        for (const auto& item : node) out.push_back(build(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        if (tag != "?" && tag != "!" && tag != TAG + "map") unsupported(node);
        json out = json::object();
        for (const auto& [key, value] : flatten(node, depth))
          out[key_text(key, depth)] = build(value, depth + 1);
        return out;
      }
    }
    return nullptr;
  }

 private:
  static constexpr int MAX_DEPTH = 512;
  static constexpr std::size_t MAX_NODES = 10'000'000;
  using Pairs = std::vector<std::pair<YAML::Node, YAML::Node>>;

  [[noreturn]] void fail(const YAML::Node& node, const std::string& what) const {
    const YAML::Mark mark = node.Mark();
    throw ValueError(name_ + ": line " + std::to_string(mark.line + 1) + ", column " +
                     std::to_string(mark.column + 1) + ": " + what);
  }
  [[noreturn]] void unsupported(const YAML::Node& node) const {
    fail(node, "could not determine a constructor for the tag " + repr_str(node.Tag()));
  }

  static bool is_merge_key(const YAML::Node& key) {
    return key.Type() == YAML::NodeType::Scalar && key.Tag() == "?" && key.Scalar() == "<<";
  }

  // Merged pairs first, then the mapping's own; later pairs override earlier
  // ones, so explicit keys win and, in a list of merged mappings, earlier ones.
  Pairs flatten(const YAML::Node& map, int depth) {
    if (depth > MAX_DEPTH) fail(map, "nesting too deep");
    Pairs merged, own;
    for (const auto& item : map) {
      if (!is_merge_key(item.first)) {
        own.emplace_back(item.first, item.second);
        continue;
      }
      const YAML::Node& value = item.second;
      if (value.IsMap()) {
        Pairs sub = flatten(value, depth + 1);
        merged.insert(merged.end(), sub.begin(), sub.end());
      } else if (value.IsSequence()) {
        std::vector<Pairs> subs;
        for (const auto& sub : value) {
          if (!sub.IsMap()) fail(sub, "expected a mapping for merging");
          subs.push_back(flatten(sub, depth + 1));
        }
        for (auto it = subs.rbegin(); it != subs.rend(); ++it)
          merged.insert(merged.end(), it->begin(), it->end());
      } else {
        fail(value, "expected a mapping or list of mappings for merging");
      }
    }
    merged.insert(merged.end(), own.begin(), own.end());
    return merged;
  }

  // A key as Python's str() of the loaded key.
  std::string key_text(const YAML::Node& key, int depth) {
    if (!key.IsScalar() && !key.IsNull()) fail(key, "found unhashable key");
    // A plain "=" key is read as text when mappings are flattened.
    if (key.IsScalar() && key.Tag() == "?" && key.Scalar() == "=") return "=";
    json k = build(key, depth + 1);
    if (auto text = yaml_special_text(k)) {
      // str() of a datetime separates date and time by a blank, not "T".
      if (k.get_binary().subtype() == YAML_TIMESTAMP && text->size() > 10) (*text)[10] = ' ';
      return *text;
    }
    return text_form(k);
  }

  json scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    if (tag == "!" || tag == TAG + "str") return text;
    if (tag == "?") return plain(node, text);
    if (tag == TAG + "null") return nullptr;
    if (tag == TAG + "bool") {
      std::string lower = text;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (lower == "yes" || lower == "true" || lower == "on") return true;
      if (lower == "no" || lower == "false" || lower == "off") return false;
      fail(node, "invalid boolean " + repr_str(text));
    }
    if (tag == TAG + "int") {
      if (auto v = construct_int(text)) return *v;
      fail(node, "invalid int " + repr_str(text));
    }
    if (tag == TAG + "float") {
      if (auto v = construct_float(text)) return *v;
      fail(node, "invalid float " + repr_str(text));
    }
    if (tag == TAG + "timestamp") {
      if (auto ts = parse_timestamp(text); ts && ts->valid) return special(ts->iso, YAML_TIMESTAMP);
      fail(node, "invalid timestamp " + repr_str(text));
    }
    unsupported(node);
  }

  json plain(const YAML::Node& node, const std::string& s) {
    static const char* const TRUE_WORDS[] = {"true", "True", "TRUE", "yes", "Yes",
                                             "YES",  "on",   "On",   "ON"};
    static const char* const FALSE_WORDS[] = {"false", "False", "FALSE", "no", "No",
                                              "NO",    "off",   "Off",   "OFF"};
    for (const char* w : TRUE_WORDS)
      if (s == w) return true;
    for (const char* w : FALSE_WORDS)
      if (s == w) return false;
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    // Outside a merge key these resolve to tags that the safe loader cannot construct.
    if (s == "=" || s == "<<") {
      fail(node, "could not determine a constructor for the tag " +
                     repr_str(TAG + (s == "=" ? "value" : "merge")));
    }
    if (looks_float(s)) {
      if (auto v = construct_float(s)) return *v;
    }
    if (looks_int(s)) {
      if (auto v = construct_int(s)) return *v;
      fail(node, "invalid int " + repr_str(s));  // "0b_": matches the pattern, holds no digit
    }
    if (auto ts = parse_timestamp(s)) {
      if (!ts->valid) fail(node, "invalid timestamp " + repr_str(s));
      return special(ts->iso, YAML_TIMESTAMP);
    }
    return s;
  }

  const std::string& name_;
  std::size_t nodes_ = 0;
};

// PyYAML reads only valid UTF-8 and printable characters (tab, newlines, NEL
// and everything outside the C0/C1 controls, surrogates and U+FFFE/U+FFFF).
void check_text(std::string_view text, const std::string& name) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4;
    } else {
      len = 0;
    }
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    static const std::uint32_t MIN_OF_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= MIN_OF_LEN[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) throw ValueError(name + ": invalid UTF-8 at byte " + std::to_string(i));
    bool printable = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) ||
                     cp == 0x85 || (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
                     cp >= 0x10000;
    if (!printable) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "#x%04x", cp);
      throw ValueError(name + ": unacceptable character " + buf +
                       ": special characters are not allowed");
    }
    i += len;
  }
}

}  // namespace detail

nlohmann::ordered_json load_yaml_text(std::string_view text, const std::string& name) {
  detail::check_text(text, name);
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    throw ValueError(name + ": line " + std::to_string(e.mark.line + 1) + ", column " +
                     std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  if (docs.empty()) return nullptr;
  if (docs.size() > 1) throw ValueError(name + ": expected a single document in the stream");
  return detail::Builder(name).build(docs.front());
}

nlohmann::ordered_json load_yaml(const std::string& path) {
  if (is_dir(path)) throw OSError("[Errno 21] Is a directory: " + repr_str(path));
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno ? errno : ENOENT;
    throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                  repr_str(path));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw OSError(path + ": read error");
  return load_yaml_text(buf.str(), path);
}

std::optional<std::string> yaml_special_text(const nlohmann::ordered_json& v) {
  if (!v.is_binary() || !v.get_binary().has_subtype()) return std::nullopt;
  const auto& b = v.get_binary();
  if (b.subtype() != YAML_TIMESTAMP && b.subtype() != YAML_BIGINT) return std::nullopt;
  return std::string(b.begin(), b.end());
}

}  // namespace nemrak::utils
