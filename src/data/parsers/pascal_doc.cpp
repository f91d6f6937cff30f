#include "nemrak/data/parsers/pascal_doc.hpp"

#include <algorithm>
#include <optional>

#include "clamping.hpp"
#include "image_names.hpp"
#include "nemrak/data/parsers/dispatch.hpp"
#include "nemrak/data/parsers/xml_tree.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/paths.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/text.hpp"

namespace nemrak::data::parsers {

namespace {

double read_corner(const XmlElement& bndbox, std::string_view corner, const std::string& xml_path,
                   std::string_view fname) {
  std::optional<std::string> text = bndbox.findtext(corner);
  std::string where = xml_path + ": image " + utils::repr_str(fname) + ": <bndbox> ";
  if (!text) throw ValueError(where + "has no <" + std::string(corner) + ">");
  std::optional<double> value = utils::parse_py_float(*text);
  if (!value) {
    throw ValueError(where + "<" + std::string(corner) + "> " + utils::repr_str(*text) +
                     " is not a number");
  }
  return *value;
}

}  // namespace

ImageRecord parse_voc_file(const std::string& xml_path, const Taxonomy& taxonomy,
                           const std::string& images_root) {
  XmlDocument doc = XmlDocument::load_file(xml_path);
  XmlElement root = doc.root();
  require_root(root.tag(), "annotation", "VOC", xml_path);
  std::optional<std::string> filename = root.findtext("filename");
  if (!filename || filename->empty()) throw ValueError(xml_path + ": missing <filename>");
  std::string fname = detail::slash_name(*filename);
  auto [w, h] =
      require_size(root.findtext("size/width"), root.findtext("size/height"), xml_path, fname);

  ImageRecord record;
  record.image_path = detail::image_path(images_root, fname);
  record.width = w;
  record.height = h;
  record.image_id = detail::strip_extension(utils::basename(fname));

  for (const XmlElement& obj : root.children()) {
    if (obj.tag() != "object") continue;
    std::string label = obj.findtext("name").value_or(std::string());
    std::optional<std::int64_t> cid = taxonomy.category_id(label, xml_path);
    if (!cid) continue;
    XmlElement bndbox = obj.find("bndbox");
    if (!bndbox) throw ValueError(xml_path + ": <object> without <bndbox>");
    double xmin = read_corner(bndbox, "xmin", xml_path, fname);
    double ymin = read_corner(bndbox, "ymin", xml_path, fname);
    double xmax = read_corner(bndbox, "xmax", xml_path, fname);
    double ymax = read_corner(bndbox, "ymax", xml_path, fname);
    // Minimum corners are 1-based in VOC; the maxima are taken as they are.
    Box box{static_cast<float>(xmin - 1.0), static_cast<float>(ymin - 1.0),
            static_cast<float>(xmax), static_cast<float>(ymax)};
    require_finite(box, xml_path, fname, label, "bndbox");

    Instance inst;
    inst.category_id = *cid;
    inst.box = detail::clamp_box(box, w, h);
    inst.ignore = utils::py_strip(obj.findtext("difficult").value_or("0")) == "1";
    record.instances.push_back(std::move(inst));
  }
  return record;
}

std::vector<ImageRecord> parse_voc(const std::string& xml_dir, const Taxonomy& taxonomy,
                                   const std::string& images_root) {
  std::vector<std::string> names;
  if (utils::is_dir(xml_dir)) {
    try {
      names = utils::list_dir(xml_dir);
    } catch (const OSError&) {
      // An unreadable directory holds no readable file: reported as empty below.
    }
  }
  std::erase_if(names, [](const std::string& n) { return !n.ends_with(".xml"); });
  if (names.empty()) throw OSError(xml_dir + ": no .xml files found");
  std::sort(names.begin(), names.end());

  std::vector<ImageRecord> records;
  records.reserve(names.size());
  for (const std::string& name : names) {
    records.push_back(parse_voc_file(utils::path_join(xml_dir, name), taxonomy, images_root));
  }
  return records;
}

}  // namespace nemrak::data::parsers
