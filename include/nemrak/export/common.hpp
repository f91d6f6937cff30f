#pragma once
// What the VEXA and COCO exporters share: reading a result map's image size
// and name, reading numbers and sequences from result maps, the coordinate
// clamp and the counted-issue report.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace nemrak::exporters {

using json = nlohmann::ordered_json;

// The coordinate limited to [0, limit] (never -0.0). NaN is returned as it is:
// the exporters reject non-finite coordinates before clamping.
double clamp(double value, double limit);

// The result's "width" and "height" as integers. TypeError when the result is
// not a map, KeyError naming the key when one is absent, ValueError when not positive.
std::pair<std::int64_t, std::int64_t> image_size(const json& result);

// The result's "file_name" (else "name") as text, backslashes read as "/",
// reduced to its last path component. A result without either, or whose last
// component is empty, "." or "..", is named "image_" + the index in six digits
// ("image_000007"), so that a written name never reaches outside the image folder.
// An "export_name" text wins over both and is kept whole ("cam1/a.jpg"), so that
// images of several folders stay apart, when it is a relative path whose every
// component is a real name (none empty, "." or ".."); otherwise it is ignored.
std::string image_name(const json& result, std::size_t index);

// The path as a Python path value prints it: repeated separators and "."
// components removed, no trailing separator, "." for an empty path.
std::filesystem::path path_value(const std::filesystem::path& path);

// The value under `key` when it is present, not null and a non-empty list;
// nullptr for absent, null or empty; TypeError for anything else.
const json* nonempty_list(const json& map, std::string_view key);
// The length of a list (TypeError when `seq` is not one).
std::size_t list_size(const json& seq, std::string_view what);
// TypeError when a box is not a list, ValueError (naming `where`) when it does
// not hold exactly four values.
void check_box(const json& box, const std::string& where);
// float() of a value that will be written: ValueError naming the image and the
// field when it is NaN or infinite (neither XML readers nor strict JSON
// readers take those back).
double finite_float(const json& value, const std::string& image, std::string_view field);

// Message -> count of the recoverable problems of one export.
using IssueCounter = std::map<std::string, std::int64_t>;
// One warning "{path}: {msg} (x{n})" per message, in ascending message order.
void report_issues(const std::filesystem::path& path, const IssueCounter& issues);

}  // namespace nemrak::exporters
