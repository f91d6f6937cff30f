/*
 * Writes detection results as an annotation XML document: a version element, a label list when
 * class names exist, and one image element per result. image_element turns each result into shape
 * elements through add_detection and detection_shapes, then adds tag elements from the result's
 * tags map. Every coordinate is finite-checked, clamped to the image and printed with two decimals
 * by detail::coord_text and pts_attr. Shapes from one detection share a per-image group_id when
 * there are two or more. Skipped items are tallied in an IssueCounter and reported after the file
 * is replaced.
 */
#include "nemrak/export/vexa.hpp"

#include "vexa_detail.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "nemrak/export/common.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/files.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/pyjson.hpp"

namespace nemrak::exporters {

namespace detail {

namespace {

// Rejects non-finite values, clamps to [0, limit] and prints two decimals, so 700 with limit 640
// gives "640.00".
std::string coord_text(const json& value, std::int64_t limit, const std::string& image,
                       const std::string& where) {
  return utils::py_format(clamp(finite_float(value, image, where), static_cast<double>(limit)),
                          ".2f");
}

}  // namespace

std::string pts_attr(const json& points, std::int64_t w, std::int64_t h, const std::string& image,
                     const std::string& where) {
  std::string out;
  // Points are joined with ";" and a point's x and y with ",", so [[1, 2], [3.5, 4]] gives
  // "1.00,2.00;3.50,4.00"; values past the second are ignored.
  const std::size_t n = list_size(points, where);
  for (std::size_t i = 0; i < n; ++i) {
    const json& p = points[i];
    NEMRAK_CHECK(list_size(p, "point") >= 2, IndexError, "{}: point with fewer than two values",
                 where);
    if (i > 0) out += ';';
    out += coord_text(p[0], w, image, where);
    out += ',';
    out += coord_text(p[1], h, image, where);
  }
  return out;
}

void score_attr(XmlElement& el, double score) {
  el.add("attribute", utils::py_format(score, ".4f")).set("name", "score");
}

}  // namespace detail

namespace {

// The tag of one shape element and its geometry attributes in writing order; label and the other
// attributes are added by add_detection.
struct Shape {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> geometry;
};

// The shape elements one detection yields, in writing order.
std::vector<Shape> detection_shapes(const json& det, std::int64_t w, std::int64_t h,
                                    const std::string& image, const std::string& where,
                                    IssueCounter& issues) {
  std::vector<Shape> shapes;
  auto box = det.find("box");
  if (box != det.end() && !box->is_null()) {
    // The box must hold exactly four values; corners are written in the order given, each clamped
    // to its own axis.
    check_box(*box, where);
    const std::string field = where + " box";
    auto text = [&](std::size_t i, std::int64_t limit) {
      return detail::coord_text((*box)[i], limit, image, field);
    };
    shapes.push_back(
        {"box",
         {{"xtl", text(0, w)}, {"ytl", text(1, h)}, {"xbr", text(2, w)}, {"ybr", text(3, h)}}});
  }
  if (const json* rings = nonempty_list(det, "polygons")) {
    // Each ring of three or more points becomes its own polygon element.
    for (const json& ring : *rings) {
      if (list_size(ring, "polygon ring") < 3) {
        ++issues["degenerate polygon ring (<3 points) skipped"];
        continue;
      }
      shapes.push_back(
          {"polygon", {{"points", detail::pts_attr(ring, w, h, image, where + " polygon")}}});
    }
  }
  if (const json* line = nonempty_list(det, "polyline")) {
    shapes.push_back(
        {"polyline", {{"points", detail::pts_attr(*line, w, h, image, where + " polyline")}}});
  }
  // All keypoints form one points element; pts_attr reads only x and y, so confidences are not
  // written.
  if (const json* kpts = nonempty_list(det, "keypoints")) {
    shapes.push_back(
        {"points", {{"points", detail::pts_attr(*kpts, w, h, image, where + " keypoints")}}});
  }
  return shapes;
}

void add_detection(XmlElement& image_el, const json& det, std::int64_t w, std::int64_t h,
                   const std::string& image, std::size_t index, int& group, bool score_attr,
                   IssueCounter& issues) {
  if (!det.is_object()) throw TypeError("detection must be a map");
  const std::string where = fmt::format("detection {}", index);
  // Geometry is built before cls is looked up, so a detection with no geometry is counted and
  // skipped even when it has no cls.
  std::vector<Shape> shapes = detection_shapes(det, w, h, image, where, issues);
  if (shapes.empty()) {
    ++issues["detection with no geometry skipped"];
    return;
  }
  auto cls = det.find("cls");
  if (cls == det.end()) throw KeyError("cls");
  const std::string label = utils::text_form(*cls);
  std::optional<double> score;
  // The score is read only when score_attr is set; a null or absent score means no score
  // attribute.
  if (score_attr) {
    auto s = det.find("score");
    if (s != det.end() && !s->is_null()) score = finite_float(*s, image, where + " score");
  }
  std::string group_id;
  // Only a detection with two or more shapes takes a group id, pre-incremented from the per-image
  // counter, so detections with 2, 1 and 3 shapes get group ids 1, none and 2.
  if (shapes.size() >= 2) group_id = std::to_string(++group);
  for (Shape& shape : shapes) {
    XmlElement& el = image_el.add(std::move(shape.tag));
    el.set("label", label).set("occluded", "0").set("source", "auto");
    for (auto& attr : shape.geometry) el.attrs.push_back(std::move(attr));
    if (!group_id.empty()) el.set("group_id", group_id);
    if (score) detail::score_attr(el, *score);
  }
}

XmlElement image_element(const json& result, std::size_t index, bool score_attr,
                         IssueCounter& issues) {
  const auto [w, h] = image_size(result);
  const std::string name = image_name(result, index);
  XmlElement el{"image", {}, {}, {}};
  // The image id is the 0-based result index.
  el.set("id", std::to_string(index))
      .set("name", name)
      .set("width", std::to_string(w))
      .set("height", std::to_string(h));
  auto dets = result.find("detections");
  if (dets != result.end()) {
    const std::size_t n = list_size(*dets, "detections");
    int group = 0;
    for (std::size_t i = 0; i < n; ++i)
      add_detection(el, (*dets)[i], w, h, name, i, group, score_attr, issues);
  }
  auto tags = result.find("tags");
  // A falsy tags value is skipped and a truthy non-map throws. Each tag needs a finite probability
  // and is written, after all shapes, only at or above TAG_THRESHOLD.
  if (tags != result.end() && utils::py_truthy(*tags)) {
    if (!tags->is_object()) throw TypeError("tags must be a map");
    for (auto it = tags->begin(); it != tags->end(); ++it) {
      const double p = finite_float(it.value(), name, "tag " + utils::repr_str(it.key()));
      if (p < TAG_THRESHOLD) continue;
      XmlElement& tag = el.add("tag");
      tag.set("label", it.key()).set("source", "auto");
      if (score_attr) detail::score_attr(tag, p);
    }
  }
  return el;
}

}  // namespace

std::filesystem::path write_vexa_xml(const std::vector<json>& results,
                                     const std::filesystem::path& path,
                                     const std::vector<std::string>& class_names, bool score_attr) {
  XmlElement root{"annotations", {}, {}, {}};
  root.add("version", "1.1");
  // The label list is written only when class names exist; detection labels come from cls and are
  // not checked against it.
  if (!class_names.empty()) {
    XmlElement& labels = root.add("meta").add("task").add("labels");
    for (const std::string& name : class_names) labels.add("label").add("name", name);
  }
  IssueCounter issues;
  for (std::size_t i = 0; i < results.size(); ++i) {
    root.children.push_back(image_element(results[i], i, score_attr, issues));
  }
  const std::string bytes = xml_document(root);
  const std::filesystem::path out = path_value(path);
  utils::replace_file(out, bytes);
  report_issues(out, issues);
  return out;
}

}  // namespace nemrak::exporters
