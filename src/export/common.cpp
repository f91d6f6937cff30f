/*
 * Shared helpers for the exporters: validating result maps and their lists, reading finite
 * numbers, clamping coordinates to the image, choosing an image file name, normalising the output
 * path and emitting counted warnings. A writer calls image_size and image_name for each result,
 * then list_size, nonempty_list, check_box and finite_float while reading detections, and finally
 * path_value and report_issues around the file write. Bad input raises the Python-named exception
 * types KeyError, TypeError, ValueError or IndexError.
 */
#include "nemrak/export/common.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/paths.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/pyjson.hpp"
#include "nemrak/utils/warn.hpp"

namespace nemrak::exporters {

namespace {

// A missing key throws KeyError; the value is converted with py_int, and zero or negative sizes
// throw ValueError.
std::int64_t positive_size(const json& result, const char* key) {
  auto it = result.find(key);
  if (it == result.end()) throw KeyError(key);
  std::int64_t v = utils::py_int(*it);
  NEMRAK_CHECK(v > 0, ValueError, "image {} must be positive, got {}", key, v);
  return v;
}

}  // namespace

double clamp(double value, double limit) {
  // NaN passes through unchanged; callers reject it beforehand with finite_float. Example with
  // limit 640: -3 gives 0, 700 gives 640, and 12.5 stays 12.5.
  if (std::isnan(value)) return value;
  if (value <= 0.0) return 0.0;  // also turns -0.0 into 0.0, which prints without a sign
  return value >= limit ? limit : value;
}

std::pair<std::int64_t, std::int64_t> image_size(const json& result) {
  NEMRAK_CHECK(result.is_object(), TypeError, "result must be a map, not {}",
               utils::py_type_name(result));
  std::int64_t w = positive_size(result, "width");
  return {w, positive_size(result, "height")};
}

namespace {

// "a/b.jpg" stays inside the folder it is relative to; "/a", "a//b", "./a" and "../a" do not
// (or are not written the way a reader would look them up).
bool clean_relative_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  // Looping until start passes the size means a trailing slash yields a final empty part, so "a/"
  // is rejected.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string image_name(const json& result, std::size_t index) {
  // A string export_name, with backslashes turned into slashes, is used as given when it is a
  // clean relative path, so "sub\\a.jpg" becomes "sub/a.jpg" and keeps its folder.
  if (auto it = result.find("export_name"); it != result.end() && it->is_string()) {
    std::string name = it->get<std::string>();
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    if (clean_relative_path(name)) return name;
  }
  // Otherwise only the first of file_name and name that is present and non-null is tried, cut to
  // its basename; if that basename is empty, "." or "..", name is not tried.
  for (const char* key : {"file_name", "name"}) {
    auto it = result.find(key);
    if (it == result.end() || it->is_null()) continue;
    std::string name = utils::text_form(*it);
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    std::string base = utils::basename(name);
    if (!base.empty() && base != "." && base != "..") return base;
    break;
  }
  char fallback[32];
  // Zero-padded from the index passed in, so index 7 gives image_000007.
  std::snprintf(fallback, sizeof fallback, "image_%06zu", index);
  return fallback;
}

// Drops empty and "." components but keeps "..", so "out//./a.json" becomes "out/a.json" and an
// empty or "./" path becomes ".".
std::filesystem::path path_value(const std::filesystem::path& path) {
  const std::string text = path.string();
  std::string root;
  if (!text.empty() && text[0] == '/') {
    // POSIX keeps exactly two leading slashes; one or three and more mean "/".
    root = (text.size() > 1 && text[1] == '/' && (text.size() == 2 || text[2] != '/')) ? "//" : "/";
  }
  std::string out = root;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    if (!part.empty() && part != ".") {
      if (out.size() > root.size()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out.empty() ? std::filesystem::path(".") : std::filesystem::path(out);
}

const json* nonempty_list(const json& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return nullptr;
  NEMRAK_CHECK(it->is_array(), TypeError, "{} must be a list, not {}", key,
               utils::py_type_name(*it));
  // Returns nullptr for a key that is absent, null or an empty list, so callers use the pointer
  // both as the presence test and as the list; any other non-list throws TypeError.
  return it->empty() ? nullptr : &*it;
}

std::size_t list_size(const json& seq, std::string_view what) {
  NEMRAK_CHECK(seq.is_array(), TypeError, "{} must be a list, not {}", what,
               utils::py_type_name(seq));
  return seq.size();
}

void check_box(const json& box, const std::string& where) {
  const std::size_t n = list_size(box, "box");
  NEMRAK_CHECK(n >= 4, ValueError, "{} box: not enough values to unpack (expected 4, got {})",
               where, n);
  NEMRAK_CHECK(n <= 4, ValueError, "{} box: too many values to unpack (expected 4)", where);
}

double finite_float(const json& value, const std::string& image, std::string_view field) {
  // Converted with py_float; infinity and NaN then throw ValueError naming the image and the
  // field.
  double x = utils::py_float(value);
  NEMRAK_CHECK(std::isfinite(x), ValueError, "image {}: {} is not a finite number ({})",
               utils::repr_str(image), field, utils::repr_float(x));
  return x;
}

void report_issues(const std::filesystem::path& path, const IssueCounter& issues) {
  for (const auto& [msg, n] : issues) {
    // One warning per distinct message with its count, formatted as "path: message (xN)".
    warn(fmt::format("{}: {} (x{})", path.string(), msg, n));
  }
}

}  // namespace nemrak::exporters
