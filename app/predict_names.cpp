/*
 * Names each input by making its path absolute, splitting it into folder components and dropping
 * the leading folders shared by every path. The shared count is taken over folders only, so the
 * file name always survives, and a single path is reduced to its file name.
 */
#include "predict_names.hpp"

#include <algorithm>
#include <string_view>

#include "nemrak/utils/paths.hpp"

namespace nemrak::app {

namespace {

// Splits on '/' and skips empty pieces, so "x//y/" gives {"x", "y"}. Looping while start <= size
// still takes the piece after the last slash.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> names_under_common_folder(const std::vector<std::string>& paths) {
  std::vector<std::vector<std::string>> parts;
  for (const std::string& p : paths) parts.push_back(components(utils::abspath(p)));
  // Components of the common folder: never the file name itself.
  std::size_t common = 0;
  if (!parts.empty()) {
    // Common starts as the first path's folder count, and each path can only lower it. Example:
    // /r/cam1/a.png and /r/cam2/a.png have folders {r, cam1} and {r, cam2}, so common becomes 1
    // and the names keep cam1 and cam2.
    common = parts.front().empty() ? 0 : parts.front().size() - 1;
    for (const auto& p : parts) {
      const std::size_t folder = p.empty() ? 0 : p.size() - 1;
      std::size_t same = 0;
      while (same < std::min(common, folder) && p[same] == parts.front()[same]) ++same;
      common = same;
    }
  }
  std::vector<std::string> names;
  for (const auto& p : parts) {
    std::string name;
    for (std::size_t i = common; i < p.size(); ++i) name += (name.empty() ? "" : "/") + p[i];
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace nemrak::app
