#pragma once
// How the annotation readers turn an image name (subdirectories kept, "/"
// separators) into its record path and id.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nemrak/utils/paths.hpp"

namespace nemrak::data::parsers::detail {

// Every "\" of a name written on Windows becomes "/".
inline std::string slash_name(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// `images_root` joined with each component of `name` (empty ones add nothing),
// made absolute and normalised lexically; symbolic links are not resolved, so
// a name with ".." components may leave the root and can be refused later.
inline std::string image_path(std::string_view images_root, std::string_view name) {
  std::string path(images_root);
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = std::min(name.find('/', start), name.size());
    // Appended in place: joining a copy per component would be quadratic.
    if (slash > start) {
      if (!path.empty() && path.back() != '/') path += '/';
      path += name.substr(start, slash - start);
    }
    start = slash + 1;
  }
  return utils::abspath(path);
}

// image_path(images_root, name) for one root and many names: the root is made
// absolute once, on first use, and names whose components need no normalising
// are joined to it as they are.
class ImagePaths {
 public:
  explicit ImagePaths(std::string images_root) : root_(std::move(images_root)) {}

  std::string path_of(std::string_view name) {
    // A "." or ".." component changes what comes before it: normalised in full.
    if (!plain_components(name)) return image_path(root_, name);
    if (!absolute_root_) absolute_root_ = utils::abspath(root_);
    std::string path = *absolute_root_;
    path.reserve(path.size() + name.size() + 1);
    for (std::size_t start = 0; start <= name.size();) {
      const std::size_t slash = std::min(name.find('/', start), name.size());
      if (slash > start) {
        if (path.back() != '/') path += '/';
        path += name.substr(start, slash - start);
      }
      start = slash + 1;
    }
    return path;
  }

 private:
  static bool plain_components(std::string_view name) {
    for (std::size_t start = 0; start <= name.size();) {
      const std::size_t slash = std::min(name.find('/', start), name.size());
      const std::string_view part = name.substr(start, slash - start);
      if (part == "." || part == "..") return false;
      start = slash + 1;
    }
    return true;
  }

  std::string root_;
  std::optional<std::string> absolute_root_;
};

// The name up to the last "." of its last component, as Python's splitext
// cuts it: dots that lead the component start no extension, so ".hidden" and
// "sub/.hidden" stay whole.
inline std::string_view strip_extension(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < start) return name;
  std::size_t first = name.find_first_not_of('.', start);
  if (first >= dot) return name;
  return name.substr(0, dot);
}

}  // namespace nemrak::data::parsers::detail
