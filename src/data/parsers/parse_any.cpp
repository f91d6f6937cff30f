#include "nemrak/data/parsers/parse_any.hpp"

#include <optional>

#include "nemrak/data/parsers/coco_json.hpp"
#include "nemrak/data/parsers/pascal_doc.hpp"
#include "nemrak/data/parsers/vexa_xml.hpp"
#include "nemrak/data/parsers/xml_tree.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/files.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "vexa_xml_detail.hpp"

namespace nemrak::data::parsers {

namespace {

bool has_suffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An ".xml" file goes by its root element as the readers' XML layer reads the
// file: parsed once, here, as the VEXA reader parses it, so that a large
// export is not parsed twice. A per-image VOC file is small and is read again
// by its reader, which keeps the text that this parse may leave out.
std::vector<ImageRecord> parse_xml(const std::string& path, const Taxonomy& taxonomy,
                                   const std::string& images_root) {
  std::string root;
  std::optional<XmlDocument> doc;
  try {
    doc.emplace(XmlDocument::load_file_markup(path, &root));
  } catch (const ValueError&) {
    // Malformed: a file rooted as one of the readers' formats fails with that
    // reader's error, which this parse has just raised.
    if (root == "annotations" || root == "annotation") throw;
  }
  if (doc && root == "annotations")
    return detail::read_vexa(doc->root(), path, taxonomy, images_root);
  if (doc && root == "annotation") return {parse_voc_file(path, taxonomy, images_root)};
  utils::raise<ValueError>("{}: unsupported annotation path ({})", path,
                           root.empty() ? std::string("no XML root element")
                                        : "XML root element " + utils::repr_str(root));
}

}  // namespace

std::vector<ImageRecord> parse_any(const std::string& path, const Taxonomy& taxonomy,
                                   const std::string& images_root) {
  if (utils::is_dir(path)) return parse_voc(path, taxonomy, images_root);
  if (has_suffix(path, ".json")) return parse_coco(path, taxonomy, images_root);
  if (has_suffix(path, ".xml")) return parse_xml(path, taxonomy, images_root);
  utils::raise<ValueError>("{}: unsupported annotation path", path);
}

}  // namespace nemrak::data::parsers
