/*
 * Reads a COCO-style JSON annotation file into one ImageRecord per image. CocoReader loads the
 * whole file under a size limit and maps category ids to label names. It builds one record per
 * image and an index from id text to record, then attaches each annotation to its image through
 * that index. Labels go through the Taxonomy, which can drop an annotation. Boxes, polygons and
 * keypoints are checked for finite values and clamped to the image size. Any malformed entry
 * raises ValueError prefixed with the file path.
 */
#include "nemrak/data/parsers/coco_json.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "clamping.hpp"
#include "image_names.hpp"
#include "nemrak/data/parsers/dispatch.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/files.hpp"
#include "nemrak/utils/pyfmt.hpp"

namespace nemrak::data::parsers {

namespace {

// A plain (key-sorted) document: COCO files can be large and their key order
// carries nothing.
using json = nlohmann::json;

// Annotation files of the largest public datasets stay well below this.
constexpr std::uint64_t MAX_JSON_BYTES = std::uint64_t{4} << 30;

// Holds references to the path, taxonomy and images root it was built with, so it must not outlive
// them; parse_coco uses it as a temporary for one read call.
class CocoReader {
 public:
  CocoReader(const std::string& path, const Taxonomy& taxonomy, const std::string& images_root)
      : path_(path), taxonomy_(taxonomy), images_root_(images_root) {}

  std::vector<ImageRecord> read() {
    const json doc = load();
    if (!doc.is_object()) fail("the top level is not a JSON object");
    read_categories(list(doc, "categories"));
    std::vector<ImageRecord> records;
    // Integer and text ids both become text, so an image id 7 and an image id "7" collide as
    // duplicates, and an annotation's image_id of either form finds the same record.
    std::unordered_map<std::string, std::size_t> index;  // image id text -> record
    for (const json& image : list(doc, "images")) {
      if (!image.is_object()) fail("an image entry is not an object");
      // read_image pushes into file_names_ in step with records, so a record index also indexes
      // its file name.
      records.push_back(read_image(image));
      if (!index.emplace(id_text(image, "id"), records.size() - 1).second)
        fail("duplicate image id {}", id_text(image, "id"));
    }
    // The annotations list is optional; without it every record has no instances.
    if (doc.contains("annotations")) {
      for (const json& ann : list(doc, "annotations")) {
        if (!ann.is_object()) fail("an annotation entry is not an object");
        // An annotation without an id is named "?" in messages.
        const std::string ann_id = ann.contains("id") ? id_text(ann, "id") : "?";
        auto it = index.find(id_text(ann, "image_id"));
        if (it == index.end())
          fail("annotation {} refers to unknown image {}", ann_id, id_text(ann, "image_id"));
        ImageRecord& record = records[it->second];
        if (auto inst = read_annotation(ann, ann_id, record, file_names_[it->second]))
          record.instances.push_back(std::move(*inst));
      }
    }
    return records;
  }

 private:
  // ValueError "{path}: {message}", the message formatted from `text` and `args`.
  template <class... Args>
  [[noreturn]] void fail(fmt::format_string<Args...> text, Args&&... args) const {
    utils::raise<ValueError>("{}: {}", path_, fmt::format(text, std::forward<Args>(args)...));
  }

  json load() const {
    const std::string text = utils::read_file(path_, MAX_JSON_BYTES);
    try {
      // fail never returns, so the catch needs no return after it.
      return json::parse(text);
    } catch (const json::exception& e) {  // syntax, or a number beyond the double range
      fail("invalid JSON: {}", e.what());
    }
  }

  const json& list(const json& doc, const char* key) const {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) fail("missing '{}' list", key);
    return *it;
  }

  // An id (integer or text) as text, for lookups and messages.
  std::string id_text(const json& entry, const char* key) const {
    auto it = entry.find(key);
    if (it != entry.end()) {
      // dump renders an integer as its digits, so 42 gives "42"; a float id such as 42.0 is
      // neither integer nor text and fails.
      if (it->is_number_integer()) return it->dump();
      if (it->is_string()) return it->get<std::string>();
    }
    fail("an entry has no integer or text '{}'", key);
  }

  // Labels resolve per annotation, so unknown ones count once per occurrence.
  void read_categories(const json& categories) {
    for (const json& cat : categories) {
      if (!cat.is_object() || !cat.contains("name") || !cat["name"].is_string())
        fail("a category entry has no text 'name'");
      // A later category with the same id replaces the earlier name.
      category_names_[id_text(cat, "id")] = cat["name"].get<std::string>();
    }
  }

  static std::optional<std::string> dim_text(const json& image, const char* key) {
    auto it = image.find(key);
    // Absent and null both yield nullopt; floats, text and other values become text, and
    // require_size decides whether they form a valid size.
    if (it == image.end() || it->is_null()) return std::nullopt;
    if (it->is_number_float()) return utils::repr_float(it->get<double>());
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
  }

  ImageRecord read_image(const json& image) {
    auto name = image.find("file_name");
    if (name == image.end() || !name->is_string() || name->get<std::string>().empty())
      fail("image {} has no 'file_name'", id_text(image, "id"));
    const std::string fname = detail::slash_name(name->get<std::string>());
    file_names_.push_back(fname);
    auto [w, h] = require_size(dim_text(image, "width"), dim_text(image, "height"), path_, fname);
    ImageRecord record;
    record.image_path = detail::image_path(images_root_, fname);
    record.width = w;
    record.height = h;
    // The image id is derived from the file name, not from the COCO id.
    record.image_id = std::string(detail::strip_extension(fname));
    return record;
  }

  // The numbers of a flat list; ValueError on anything else.
  std::vector<double> numbers(const json& v, const std::string& what,
                              const std::string& fname) const {
    if (!v.is_array()) fail("image {}: {} is not a list", utils::repr_str(fname), what);
    std::vector<double> out;
    out.reserve(v.size());
    for (const json& x : v) {
      // nlohmann's is_number excludes booleans, so true in a list fails here.
      if (!x.is_number()) fail("image {}: {} holds a non-number", utils::repr_str(fname), what);
      out.push_back(x.get<double>());
    }
    return out;
  }

  std::optional<Instance> read_annotation(const json& ann, const std::string& ann_id,
                                          const ImageRecord& record, const std::string& fname) {
    auto cat = category_names_.find(id_text(ann, "category_id"));
    if (cat == category_names_.end())
      fail("annotation {} has unknown category_id {}", ann_id, id_text(ann, "category_id"));
    const std::string& label = cat->second;
    std::optional<std::int64_t> cid = taxonomy_.category_id(label, path_);
    // The taxonomy gives no id for a label it drops; the annotation then adds no instance.
    if (!cid) return std::nullopt;
    const int w = record.width, h = record.height;

    Instance inst;
    inst.category_id = *cid;
    auto crowd = ann.find("iscrowd");
    // Python's `iscrowd == 1` holds for true as well as for 1 and 1.0.
    inst.ignore = crowd != ann.end() &&
                  (crowd->is_boolean() ? crowd->get<bool>()
                                       : crowd->is_number() && crowd->get<double>() == 1.0);
    // bbox is x, y, width, height: [10, 20, 30, 40] becomes corners (10, 20, 40, 60), summed in
    // double before the cast and then clamped to the image.
    if (auto bbox = ann.find("bbox"); bbox != ann.end() && !bbox->is_null()) {
      std::vector<double> b = numbers(*bbox, "bbox", fname);
      if (b.size() != 4) fail("image {}: bbox needs 4 numbers", utils::repr_str(fname));
      Box raw{static_cast<float>(b[0]), static_cast<float>(b[1]), static_cast<float>(b[0] + b[2]),
              static_cast<float>(b[1] + b[3])};
      // Finiteness is checked before clamping because clamp_coord passes NaN through: both of its
      // comparisons are false for NaN.
      require_finite(raw, path_, fname, label, "bbox");
      inst.box = detail::clamp_box(raw, w, h);
    }
    // A run-length encoded mask (a crowd region's form) is not decoded: the
    // instance keeps only its box.
    auto seg = ann.find("segmentation");
    // Null and objects, the RLE form, are accepted and skipped; anything else besides a list
    // fails.
    if (seg != ann.end() && !seg->is_null() && !seg->is_array() && !seg->is_object())
      fail("image {}: segmentation is neither polygons nor RLE", utils::repr_str(fname));
    if (seg != ann.end() && seg->is_array()) {
      for (const json& ring_json : *seg) {
        std::vector<double> flat = numbers(ring_json, "segmentation", fname);
        if (flat.size() % 2)
          fail("image {}: polygon with an odd number of coordinates", utils::repr_str(fname));
        Points ring;
        for (std::size_t i = 0; i < flat.size(); i += 2)
          ring.push_back({static_cast<float>(flat[i]), static_cast<float>(flat[i + 1])});
        require_finite(ring, path_, fname, label, "segmentation");
        for (Point& p : ring) p = {detail::clamp_coord(p[0], w), detail::clamp_coord(p[1], h)};
        // Clamping keeps the point count, so a ring of fewer than three points, such as [0, 0, 10,
        // 0], is dropped while the instance is kept.
        if (ring.size() >= 3) inst.polygon.push_back(std::move(ring));
      }
    }
    if (auto kps = ann.find("keypoints"); kps != ann.end() && !kps->is_null()) {
      std::vector<double> flat = numbers(*kps, "keypoints", fname);
      // k comes from the taxonomy's keypoint names for this category, so the list must hold
      // exactly 3k values: 17 names need 51.
      const std::size_t k = taxonomy_.kpt_names(*cid).size();
      if (flat.size() != 3 * k)
        fail("image {}: {} keypoint values for category {} with {} keypoints",
             utils::repr_str(fname), flat.size(), utils::repr_str(label), k);
      Keypoints rows;
      for (std::size_t i = 0; i < flat.size(); i += 3) {
        Keypoint row{static_cast<float>(flat[i]), static_cast<float>(flat[i + 1]),
                     static_cast<float>(flat[i + 2])};
        require_finite(row, path_, fname, label, "keypoints");
        if (row[2] != 0.0f && row[2] != 1.0f && row[2] != 2.0f)
          fail("image {}: keypoint visibility {} is not 0, 1 or 2", utils::repr_str(fname),
               utils::repr_float(row[2]));
        // A visibility-0 keypoint becomes all zeros whatever coordinates it had; visible ones are
        // clamped and keep their visibility.
        rows.push_back(row[2] == 0.0f ? Keypoint{0, 0, 0}
                                      : Keypoint{detail::clamp_coord(row[0], w),
                                                 detail::clamp_coord(row[1], h), row[2]});
      }
      // A category with no keypoint names accepts only an empty list and stores no keypoints.
      if (k > 0) inst.keypoints = std::move(rows);
    }
    return inst;
  }

  // References to the constructor's arguments, not copies.
  const std::string& path_;
  const Taxonomy& taxonomy_;
  const std::string& images_root_;
  std::unordered_map<std::string, std::string> category_names_;  // COCO id text -> label
  std::vector<std::string> file_names_;                          // per record
};

}  // namespace

std::vector<ImageRecord> parse_coco(const std::string& json_path, const Taxonomy& taxonomy,
                                    const std::string& images_root) {
  return CocoReader(json_path, taxonomy, images_root).read();
}

}  // namespace nemrak::data::parsers
