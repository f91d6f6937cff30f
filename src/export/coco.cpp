/*
 * Converts detection results into one COCO-style JSON document and writes it to disk.
 * write_coco_json builds 1-based categories from class_names, then treats each result as an image
 * and each of its detections as an annotation. add_box, add_polygons and add_keypoints attach
 * geometry that is clamped to the image and rounded. Losses that do not stop the export (unknown
 * classes, dropped polylines, short rings, detections with no geometry) are tallied in one
 * IssueCounter and reported after the write. Malformed input throws before any file is written.
 */
#include "nemrak/export/coco.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "nemrak/export/common.hpp"
#include "nemrak/export/writers.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/files.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/pyjson.hpp"

namespace nemrak::exporters {

namespace {

// What one result's detections are written against.
struct ImageContext {
  // 1-based position of the result in the input list, written both as the image id and as each
  // annotation's image_id.
  std::int64_t id;
  double w, h;
  std::string name;
};

double r2(double x) { return utils::py_round(x, 2); }

// x and y of a point clamped to the image and rounded to two places.
void append_point(json& flat, const json& p, const ImageContext& img, const std::string& field) {
  // A third value, such as a keypoint confidence, is ignored here; a point that is not a list
  // throws TypeError through list_size.
  NEMRAK_CHECK(list_size(p, field) >= 2, IndexError, "{}: point with fewer than two values", field);
  flat.push_back(r2(clamp(finite_float(p[0], img.name, field), img.w)));
  flat.push_back(r2(clamp(finite_float(p[1], img.name, field), img.h)));
}

void add_box(json& ann, const json& box, const ImageContext& img, const std::string& where) {
  // Throws unless the box is a list of exactly four values, read as corners x1, y1, x2, y2 and
  // written as COCO x, y, width, height. Example on a 640x480 image: [-5, 10, 700, 50] clamps to
  // 0, 10, 640, 50, giving bbox [0, 10, 640, 40] and area 25600.
  check_box(box, where);
  double v[4];
  for (std::size_t i = 0; i < 4; ++i) v[i] = finite_float(box[i], img.name, where + " box");
  const double x1 = clamp(v[0], img.w), y1 = clamp(v[1], img.h);
  const double x2 = clamp(v[2], img.w), y2 = clamp(v[3], img.h);
  double bw = x2 - x1, bh = y2 - y1;
  if (bw < 0.0) bw = 0.0;  // a reversed or fully clamped box stays, with no extent
  if (bh < 0.0) bh = 0.0;
  ann["bbox"] = json::array({r2(x1), r2(y1), r2(bw), r2(bh)});
  ann["area"] = r2(bw * bh);
}

void add_polygons(json& ann, const json* rings, const ImageContext& img, const std::string& where,
                  IssueCounter& issues) {
  json kept = json::array();
  for (std::size_t r = 0; rings && r < rings->size(); ++r) {
    const json& ring = (*rings)[r];
    const std::size_t n = list_size(ring, "polygon ring");
    if (n < 3) {
      ++issues["degenerate polygon ring (<3 points) skipped"];
      continue;
    }
    json flat = json::array();
    // Flattened to x1, y1, x2, y2, ... as a COCO segmentation ring.
    for (const json& p : ring) append_point(flat, p, img, where + " polygon");
    kept.push_back(std::move(flat));
  }
  // Set only when a ring survived, so a detection whose rings are all degenerate can still be
  // skipped later for having no geometry.
  if (!kept.empty()) ann["segmentation"] = std::move(kept);
}

void add_keypoints(json& ann, const json& rows, const ImageContext& img, const std::string& where) {
  json flat = json::array();
  std::int64_t visible_count = 0;
  for (const json& row : rows) {
    // Throws before row[2] is read if the row is not a list or has fewer than two values, so the
    // size test below runs on a checked list.
    append_point(flat, row, img, where + " keypoints");
    // NaN confidence compares false: the point is not visible.
    const bool visible = row.size() < 3 || utils::py_float(row[2]) >= KPT_VIS;
    // Each point becomes an x, y, visibility triplet; a row with only two values counts as
    // visible.
    flat.push_back(visible ? 2 : 0);
    visible_count += visible;
  }
  ann["keypoints"] = std::move(flat);
  ann["num_keypoints"] = visible_count;
}

}  // namespace

std::filesystem::path write_coco_json(const std::vector<json>& results,
                                      const std::filesystem::path& path,
                                      const std::vector<std::string>& class_names) {
  json categories = json::array();
  std::unordered_map<std::string, std::int64_t> category_of;
  for (std::size_t i = 0; i < class_names.size(); ++i) {
    const auto id = static_cast<std::int64_t>(i + 1);
    categories.push_back({{"id", id}, {"name", class_names[i]}});
    category_of[class_names[i]] = id;  // a repeated name keeps its later id
  }

  IssueCounter issues;
  json images = json::array();
  json annotations = json::array();
  // Advances only when an annotation is kept, so annotation ids run 1, 2, 3 ... without gaps over
  // the kept ones.
  std::int64_t next_id = 1;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const json& result = results[i];
    // Throws unless the result is a map with positive width and height; every result is listed as
    // an image, even one with no detections.
    const auto [w, h] = image_size(result);
    const ImageContext img{static_cast<std::int64_t>(i + 1), static_cast<double>(w),
                           static_cast<double>(h), image_name(result, i)};
    images.push_back({{"id", img.id}, {"file_name", img.name}, {"width", w}, {"height", h}});
    auto dets = result.find("detections");
    const std::size_t n = dets == result.end() ? 0 : list_size(*dets, "detections");
    for (std::size_t d = 0; d < n; ++d) {
      const json& det = (*dets)[d];
      if (!det.is_object()) throw TypeError("detection must be a map");
      auto cls = det.find("cls");
      if (cls == det.end()) throw KeyError("cls");
      // cls is compared to the class names by its text form; a missing cls throws, while an
      // unknown one is counted and skipped.
      auto category = category_of.find(utils::text_form(*cls));
      if (category == category_of.end()) {
        ++issues["class " + utils::repr_value(*cls) + " not in class_names -> detection skipped"];
        continue;
      }
      if (nonempty_list(det, "polyline"))
        ++issues["polyline dropped (COCO has no polyline geometry)"];
      const std::string where = fmt::format("detection {}", d);
      json ann = {
          {"id", next_id}, {"image_id", img.id}, {"category_id", category->second}, {"iscrowd", 0}};
      auto score = det.find("score");
      // An absent or null score leaves the key out; a present one must be finite and is rounded to
      // five places.
      if (score != det.end() && !score->is_null()) {
        ann["score"] = utils::py_round(finite_float(*score, img.name, where + " score"), 5);
      }
      auto box = det.find("box");
      if (box != det.end() && !box->is_null()) add_box(ann, *box, img, where);
      add_polygons(ann, nonempty_list(det, "polygons"), img, where, issues);
      if (const json* kpts = nonempty_list(det, "keypoints")) add_keypoints(ann, *kpts, img, where);
      if (!ann.contains("bbox") && !ann.contains("segmentation") && !ann.contains("keypoints")) {
        ++issues["detection with no COCO-expressible geometry skipped"];
        continue;
      }
      annotations.push_back(std::move(ann));
      ++next_id;
    }
  }

  json doc = json::object();
  doc["images"] = std::move(images);
  doc["annotations"] = std::move(annotations);
  doc["categories"] = std::move(categories);
  const std::string bytes = dump_json(doc, 1);
  const std::filesystem::path out = path_value(path);
  utils::replace_file(out, bytes);
  report_issues(out, issues);
  return out;
}

}  // namespace nemrak::exporters
