#include "nemrak/data/parsers/pascal_doc.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "clamping.hpp"
#include "image_names.hpp"
#include "nemrak/data/parsers/dispatch.hpp"
#include "nemrak/data/parsers/xml_tree.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/files.hpp"
#include "nemrak/utils/paths.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/text.hpp"
#include "number_text.hpp"

namespace nemrak::data::parsers {

namespace {

// The first child element of each tag in `tags`, found in one walk over the
// children (as find() would find each); null where there is none.
template <std::size_t N>
std::array<XmlElement, N> first_children(const XmlElement& el,
                                         const std::array<std::string_view, N>& tags) {
  std::array<XmlElement, N> found;
  for (const XmlElement& child : el.children()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (!found[i] && child.is(tags[i])) {
        found[i] = child;
        break;
      }
    }
  }
  return found;
}

// findtext() of an element already found, viewed in place (see text_view).
std::optional<std::string_view> text_of(const XmlElement& el, std::string& joined) {
  if (!el) return std::nullopt;
  return el.text_view(joined).value_or(std::string_view());
}

constexpr std::array<std::string_view, 4> CORNERS{"xmin", "ymin", "xmax", "ymax"};

double read_corner(const XmlElement& corner_el, std::string_view corner,
                   const std::string& xml_path, std::string_view fname) {
  std::string joined;
  std::optional<std::string_view> text = text_of(corner_el, joined);
  if (!text) {
    utils::raise<ValueError>("{}: image {}: <bndbox> has no <{}>", xml_path, utils::repr_str(fname),
                             corner);
  }
  std::optional<double> value = detail::read_float(*text);
  NEMRAK_CHECK(value, ValueError, "{}: image {}: <bndbox> <{}> {} is not a number", xml_path,
               utils::repr_str(fname), corner, utils::repr_str(*text));
  return *value;
}

// The records' image paths, as detail::image_path builds them. The root is
// made absolute once, on first use, rather than for every file.
class ImagePaths {
 public:
  explicit ImagePaths(const std::string& images_root) : root_(images_root) {}

  std::string path_of(std::string_view name) {
    // A "." or ".." component changes what comes before it: normalised in full.
    if (!plain_components(name)) return detail::image_path(root_, name);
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

  const std::string& root_;
  std::optional<std::string> absolute_root_;
};

ImageRecord read_record(const XmlElement& root, const std::string& xml_path,
                        const Taxonomy& taxonomy, ImagePaths& images) {
  require_root(root.tag(), "annotation", "VOC", xml_path);
  std::optional<std::string> filename = root.findtext("filename");
  NEMRAK_CHECK(filename && !filename->empty(), ValueError, "{}: missing <filename>", xml_path);
  std::string fname = detail::slash_name(*filename);
  auto [w, h] =
      require_size(root.findtext("size/width"), root.findtext("size/height"), xml_path, fname);

  ImageRecord record;
  record.image_path = images.path_of(fname);
  record.width = w;
  record.height = h;
  record.image_id = detail::strip_extension(utils::basename(fname));

  std::size_t objects = 0;
  for (const XmlElement& obj : root.children()) objects += obj.is("object");
  record.instances.reserve(objects);
  std::string joined;
  for (const XmlElement& obj : root.children()) {
    if (!obj.is("object")) continue;
    const auto [name_el, bndbox, difficult] =
        first_children<3>(obj, {"name", "bndbox", "difficult"});
    std::string_view label = text_of(name_el, joined).value_or(std::string_view());
    std::optional<std::int64_t> cid = taxonomy.category_id(label, xml_path);
    if (!cid) continue;
    NEMRAK_CHECK(bndbox, ValueError, "{}: <object> without <bndbox>", xml_path);
    const std::array<XmlElement, 4> corners = first_children(bndbox, CORNERS);
    double xmin = read_corner(corners[0], CORNERS[0], xml_path, fname);
    double ymin = read_corner(corners[1], CORNERS[1], xml_path, fname);
    double xmax = read_corner(corners[2], CORNERS[2], xml_path, fname);
    double ymax = read_corner(corners[3], CORNERS[3], xml_path, fname);
    // Minimum corners are 1-based in VOC; the maxima are taken as they are.
    Box box{static_cast<float>(xmin - 1.0), static_cast<float>(ymin - 1.0),
            static_cast<float>(xmax), static_cast<float>(ymax)};
    require_finite(box, xml_path, fname, label, "bndbox");

    Instance inst;
    inst.category_id = *cid;
    inst.box = detail::clamp_box(box, w, h);
    std::string difficult_joined;
    inst.ignore =
        utils::py_strip(text_of(difficult, difficult_joined).value_or("0")) == "1";
    record.instances.push_back(std::move(inst));
  }
  return record;
}

}  // namespace

ImageRecord parse_voc_file(const std::string& xml_path, const Taxonomy& taxonomy,
                           const std::string& images_root) {
  XmlFileReader reader;
  ImagePaths images(images_root);
  return read_record(reader.load_file(xml_path), xml_path, taxonomy, images);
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
  NEMRAK_CHECK(!names.empty(), OSError, "{}: no .xml files found", xml_dir);
  std::sort(names.begin(), names.end());

  // One buffer and tree serve every file in turn, opened by name in the directory.
  const utils::OpenDir dir(xml_dir);
  XmlFileReader reader;
  ImagePaths images(images_root);
  std::vector<ImageRecord> records;
  records.reserve(names.size());
  std::string xml_path;
  for (const std::string& name : names) {
    xml_path = utils::path_join(xml_dir, name);
    records.push_back(
        read_record(reader.load_file_at(dir, name, xml_path), xml_path, taxonomy, images));
  }
  return records;
}

}  // namespace nemrak::data::parsers
