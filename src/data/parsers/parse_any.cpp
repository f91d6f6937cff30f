#include "nemrak/data/parsers/parse_any.hpp"

#include "parse_any_detail.hpp"

#include <fstream>
#include <optional>

#include "nemrak/data/parsers/coco_json.hpp"
#include "nemrak/data/parsers/pascal_doc.hpp"
#include "nemrak/data/parsers/vexa_xml.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/files.hpp"
#include "nemrak/utils/paths.hpp"
#include "nemrak/utils/pyfmt.hpp"

namespace nemrak::data::parsers {

namespace detail {

namespace {

bool starts_with(std::string_view s, std::size_t i, std::string_view prefix) {
  return s.substr(i, prefix.size()) == prefix;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Past the end of a DOCTYPE (its internal subset may hold '>' inside brackets,
// quotes and comments); npos when it does not end within `s`.
std::size_t skip_doctype(std::string_view s, std::size_t i) {
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      i = s.find(c, i + 1);
      if (i == std::string_view::npos) return i;
    } else if (starts_with(s, i, "<!--")) {
      i = s.find("-->", i + 4);
      if (i == std::string_view::npos) return i;
      i += 2;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> xml_root_name(std::string_view head) {
  std::size_t i = starts_with(head, 0, "\xEF\xBB\xBF") ? 3 : 0;
  while (i < head.size()) {
    if (is_space(head[i])) {
      ++i;
    } else if (starts_with(head, i, "<?")) {
      std::size_t end = head.find("?>", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else if (starts_with(head, i, "<!--")) {
      std::size_t end = head.find("-->", i + 4);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 3;
    } else if (starts_with(head, i, "<!DOCTYPE")) {
      i = skip_doctype(head, i + 9);
      if (i == std::string_view::npos) return std::nullopt;
    } else if (head[i] == '<') {
      std::size_t start = i + 1, end = start;
      while (end < head.size() && !is_space(head[end]) && head[end] != '>' && head[end] != '/')
        ++end;
      if (end == head.size()) return std::nullopt;
      return std::string(head.substr(start, end - start));
    } else {
      return "";  // text before the root: not an XML document
    }
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

bool has_suffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Reads the file's head, growing it until the root element's name is complete,
// so that a large file is parsed only once, by its reader. Empty when the file
// holds no element.
std::string xml_root_of(const std::string& path) {
  utils::check_regular_file(path);  // a device would never end
  std::ifstream in(path, std::ios::binary);
  NEMRAK_CHECK(in, OSError, "[Errno 2] No such file or directory: {}", utils::repr_str(path));
  std::string head;
  std::size_t chunk = 4096;
  while (in) {
    std::string buf(chunk, '\0');
    in.read(buf.data(), static_cast<std::streamsize>(chunk));
    head.append(buf.data(), static_cast<std::size_t>(in.gcount()));
    if (auto root = detail::xml_root_name(head)) return *root;
    chunk *= 2;
  }
  return "";
}

}  // namespace

std::vector<ImageRecord> parse_any(const std::string& path, const Taxonomy& taxonomy,
                                   const std::string& images_root) {
  if (utils::is_dir(path)) return parse_voc(path, taxonomy, images_root);
  if (has_suffix(path, ".json")) return parse_coco(path, taxonomy, images_root);
  if (has_suffix(path, ".xml")) {
    const std::string root = xml_root_of(path);
    if (root == "annotations") return parse_vexa(path, taxonomy, images_root);
    if (root == "annotation") return {parse_voc_file(path, taxonomy, images_root)};
    utils::raise<ValueError>("{}: unsupported annotation path ({})", path,
                             root.empty() ? std::string("no XML root element")
                                          : "XML root element " + utils::repr_str(root));
  }
  utils::raise<ValueError>("{}: unsupported annotation path", path);
}

}  // namespace nemrak::data::parsers
