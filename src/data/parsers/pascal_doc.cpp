#include "nemrak/data/parsers/pascal_doc.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "clamping.hpp"
#include "image_names.hpp"
#include "known_ids.hpp"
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

// findtext() of an element already found, viewed in place (see text_view).
std::optional<std::string_view> text_of(const XmlElement& el, std::string& joined) {
  if (!el) return std::nullopt;
  return el.text_view(joined).value_or(std::string_view());
}

constexpr std::array<const char*, 4> CORNERS{"xmin", "ymin", "xmax", "ymax"};

double read_corner(const XmlElement& corner_el, const char* corner, const std::string& xml_path,
                   std::string_view fname) {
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

// What reading one file after another keeps: the image paths' root, the ids of
// labels met, and the list instances are gathered in, so that each record's own
// list is allocated once at its final size.
struct RecordState {
  RecordState(const Taxonomy& taxonomy, const std::string& images_root)
      : taxonomy(taxonomy), images(images_root) {}

  const Taxonomy& taxonomy;
  detail::ImagePaths images;
  detail::KnownIds labels;
  std::vector<Instance> scratch;
};

ImageRecord read_record(const XmlElement& root, const std::string& xml_path, RecordState& state) {
  require_root(root.tag(), "annotation", "VOC", xml_path);
  std::string joined;
  std::optional<std::string_view> filename = text_of(root.child("filename"), joined);
  NEMRAK_CHECK(filename && !filename->empty(), ValueError, "{}: missing <filename>", xml_path);
  std::string fname = detail::slash_name(*filename);
  // find() takes the first <size> holding the dimension: nearly always the first <size>.
  const XmlElement size = root.child("size");
  XmlElement width = size.child("width");
  if (!width) width = root.find("size/width");
  XmlElement height = size.child("height");
  if (!height) height = root.find("size/height");
  std::string height_joined;
  auto [w, h] =
      require_size(text_of(width, joined), text_of(height, height_joined), xml_path, fname);

  ImageRecord record;
  record.image_path = state.images.path_of(fname);
  record.width = w;
  record.height = h;
  record.image_id = detail::strip_extension(utils::basename(fname));

  std::vector<Instance>& scratch = state.scratch;
  scratch.clear();
  for (XmlElement obj = root.child("object"); obj; obj = obj.next_sibling("object")) {
    std::string_view label = text_of(obj.child("name"), joined).value_or(std::string_view());
    std::optional<std::int64_t> cid =
        state.labels.get(label, [&] { return state.taxonomy.category_id(label, xml_path); });
    if (!cid) continue;
    const XmlElement bndbox = obj.child("bndbox");
    NEMRAK_CHECK(bndbox, ValueError, "{}: <object> without <bndbox>", xml_path);
    double corners[4];
    for (std::size_t i = 0; i < 4; ++i)
      corners[i] = read_corner(bndbox.child(CORNERS[i]), CORNERS[i], xml_path, fname);
    const auto [xmin, ymin, xmax, ymax] = corners;
    // Minimum corners are 1-based in VOC; the maxima are taken as they are.
    Box box{static_cast<float>(xmin - 1.0), static_cast<float>(ymin - 1.0),
            static_cast<float>(xmax), static_cast<float>(ymax)};
    require_finite(box, xml_path, fname, label, "bndbox");

    Instance inst;
    inst.category_id = *cid;
    inst.box = detail::clamp_box(box, w, h);
    std::string difficult_joined;
    inst.ignore =
        utils::py_strip(text_of(obj.child("difficult"), difficult_joined).value_or("0")) == "1";
    scratch.push_back(std::move(inst));
  }
  record.instances.assign(std::make_move_iterator(scratch.begin()),
                          std::make_move_iterator(scratch.end()));
  return record;
}

}  // namespace

ImageRecord parse_voc_file(const std::string& xml_path, const Taxonomy& taxonomy,
                           const std::string& images_root) {
  XmlFileReader reader;
  RecordState state(taxonomy, images_root);
  return read_record(reader.load_file(xml_path), xml_path, state);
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
  RecordState state(taxonomy, images_root);
  std::vector<ImageRecord> records;
  records.reserve(names.size());
  std::string xml_path;
  for (const std::string& name : names) {
    // utils::path_join, built in place: an entry's name is never absolute.
    xml_path.assign(xml_dir);
    if (!xml_path.empty() && xml_path.back() != '/') xml_path += '/';
    xml_path += name;
    records.push_back(read_record(reader.load_file_at(dir, name, xml_path), xml_path, state));
  }
  return records;
}

}  // namespace nemrak::data::parsers
