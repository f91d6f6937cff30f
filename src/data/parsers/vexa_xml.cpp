#include "nemrak/data/parsers/vexa_xml.hpp"

#include "vexa_xml_detail.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>
#include <unordered_set>

#include "clamping.hpp"
#include "image_names.hpp"
#include "nemrak/data/parsers/dispatch.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/text.hpp"
#include "nemrak/utils/warn.hpp"

namespace nemrak::data::parsers {

namespace detail {

namespace {

// The prefix of hard errors about one element of one image.
std::string where(std::string_view xml_path, std::string_view image, std::string_view label) {
  return std::string(xml_path) + ": image " + utils::repr_str(image) + " label " +
         utils::repr_str(label) + ": ";
}

double read_number(const XmlElement& el, std::string_view attr, std::string_view xml_path,
                   std::string_view image, std::string_view label) {
  std::optional<std::string_view> text = el.get(attr);
  if (!text) {
    throw ValueError(where(xml_path, image, label) + "<" + std::string(el.tag()) + "> without " +
                     std::string(attr));
  }
  std::optional<double> value = utils::parse_py_float(*text);
  if (!value) {
    throw ValueError(where(xml_path, image, label) + std::string(attr) + " " +
                     utils::repr_str(*text) + " is not a number");
  }
  return *value;
}

// The element's point list, its faults named by file, image and label.
Points read_points(const XmlElement& el, std::string_view xml_path, std::string_view image,
                   std::string_view label) {
  std::optional<std::string_view> attr = el.get("points");
  if (!attr) {
    throw ValueError(where(xml_path, image, label) + "<" + std::string(el.tag()) +
                     "> without points");
  }
  try {
    return parse_points(attr);
  } catch (const ValueError& e) {
    throw ValueError(where(xml_path, image, label) + e.what());
  }
}

Point clamp_point(const Point& p, int w, int h) {
  return {clamp_coord(p[0], w), clamp_coord(p[1], h)};
}

// The smallest or largest of four corners; a NaN corner is kept, as NumPy's
// min and max keep it, so that the finite check sees it.
double bound(const double (&v)[4], bool largest) {
  double out = v[0];
  for (double x : v) {
    if (std::isnan(x)) return x;
    out = largest ? std::max(out, x) : std::min(out, x);
  }
  return out;
}

bool is_on(const XmlElement& el, std::string_view attr) { return el.get(attr) == "1"; }

void fill_keypoints(Instance& inst, Keypoints rows, Issues& issues) {
  if (inst.keypoints) {
    ++issues["extra keypoint shape in group ignored"];
    return;
  }
  inst.keypoints = std::move(rows);
}

void fill_points(Instance& inst, const XmlElement& el, std::int64_t cid, const Taxonomy& taxonomy,
                 int w, int h, Issues& issues, std::string_view xml_path, std::string_view image,
                 std::string_view label) {
  Points pts = read_points(el, xml_path, image, label);
  require_finite(pts, xml_path, image, label, "points");
  std::size_t k = taxonomy.kpt_names(cid).size();
  if (k == 0 || pts.size() != k) {
    ++issues["<points> count != taxonomy K -> instance ignored"];
    inst.ignore = true;
    return;
  }
  float v = is_on(el, "occluded") ? 1.0f : 2.0f;
  Keypoints rows;
  rows.reserve(k);
  for (const Point& p : pts) {
    Point c = clamp_point(p, w, h);
    rows.push_back({c[0], c[1], v});
  }
  fill_keypoints(inst, std::move(rows), issues);
}

void fill_skeleton(Instance& inst, const XmlElement& el, std::int64_t cid, const Taxonomy& taxonomy,
                   int w, int h, Issues& issues, std::string_view xml_path, std::string_view image,
                   std::string_view label) {
  const Taxonomy::json& stored = taxonomy.kpt_names(cid);
  if (stored.empty()) {
    ++issues["skeleton on category without taxonomy keypoints -> instance ignored"];
    inst.ignore = true;
    return;
  }
  std::vector<std::string> names;
  names.reserve(stored.size());
  for (const auto& name : stored) names.push_back(utils::norm_key(name.get<std::string>()));

  Keypoints rows(names.size(), Keypoint{0.0f, 0.0f, 0.0f});
  for (const XmlElement& child : el.children()) {
    if (child.tag() != "points") continue;
    std::string_view raw = child.get("label").value_or("");
    auto it = std::find(names.begin(), names.end(), utils::norm_key(raw));
    if (it == names.end()) {
      if (!taxonomy.ignore_unknown()) {
        std::vector<std::string> as_stored;
        for (const auto& name : stored) as_stored.push_back(name.get<std::string>());
        throw ValueError(std::string(xml_path) + ": skeleton point label " + utils::repr_str(raw) +
                         " not in taxonomy keypoints " + utils::list_form(as_stored));
      }
      ++issues["skeleton point label " + utils::repr_str(raw) + " not in taxonomy -> skipped"];
      continue;
    }
    if (is_on(child, "outside")) continue;
    Points pts = read_points(child, xml_path, image, label);
    if (pts.empty()) {
      throw ValueError(where(xml_path, image, label) + "skeleton point " + utils::repr_str(raw) +
                       " has no coordinates");
    }
    require_finite(pts.front(), xml_path, image, label, "skeleton point");
    Point c = clamp_point(pts.front(), w, h);
    rows[static_cast<std::size_t>(it - names.begin())] = {c[0], c[1],
                                                          is_on(child, "occluded") ? 1.0f : 2.0f};
  }
  fill_keypoints(inst, std::move(rows), issues);
}

}  // namespace

Points parse_points(std::optional<std::string_view> attr) {
  if (!attr) throw ValueError("missing point list");
  Points out;
  std::string_view rest = *attr;
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    std::string stripped = utils::py_strip(piece);
    if (stripped.empty()) continue;
    std::size_t comma = stripped.find(',');
    if (comma == std::string::npos || stripped.find(',', comma + 1) != std::string::npos) {
      throw ValueError("malformed point " + utils::repr_str(stripped));
    }
    std::optional<double> x = utils::parse_py_float(std::string_view(stripped).substr(0, comma));
    std::optional<double> y = utils::parse_py_float(std::string_view(stripped).substr(comma + 1));
    if (!x || !y) throw ValueError("malformed point " + utils::repr_str(stripped));
    out.push_back({static_cast<float>(*x), static_cast<float>(*y)});
  }
  return out;
}

Points clamp_xy(const Points& pts, int w, int h) {
  Points out;
  out.reserve(pts.size());
  for (const Point& p : pts) out.push_back(clamp_point(p, w, h));
  return out;
}

Box box_coords(const XmlElement& el, int w, int h, Issues& issues, std::string_view xml_path,
               std::string_view image, std::string_view label) {
  double x1 = read_number(el, "xtl", xml_path, image, label);
  double y1 = read_number(el, "ytl", xml_path, image, label);
  double x2 = read_number(el, "xbr", xml_path, image, label);
  double y2 = read_number(el, "ybr", xml_path, image, label);
  std::optional<std::string_view> rotation = el.get("rotation");
  double angle =
      rotation && !rotation->empty() ? read_number(el, "rotation", xml_path, image, label) : 0.0;
  if (angle != 0.0) {  // NaN included: its corners fail the finite check below
    ++issues["rotated box converted to AABB"];
    double cx = (x1 + x2) / 2, cy = (y1 + y2) / 2;
    double hw = (x2 - x1) / 2, hh = (y2 - y1) / 2;
    double theta = angle * (std::numbers::pi / 180.0);
    double c = std::cos(theta), s = std::sin(theta);
    const double offsets[4][2] = {{hw, hh}, {hw, -hh}, {-hw, hh}, {-hw, -hh}};
    double xs[4], ys[4];
    for (int i = 0; i < 4; ++i) {
      double dx = offsets[i][0], dy = offsets[i][1];
      xs[i] = cx + dx * c - dy * s;
      ys[i] = cy + dx * s + dy * c;
    }
    x1 = bound(xs, false);
    y1 = bound(ys, false);
    x2 = bound(xs, true);
    y2 = bound(ys, true);
  }
  Box box{static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2),
          static_cast<float>(y2)};
  require_finite(box, xml_path, image, label, "box");
  return clamp_box(box, w, h);
}

bool fill_shape(Instance& inst, const XmlElement& el, std::int64_t cid, const Taxonomy& taxonomy,
                int w, int h, Issues& issues, std::string_view xml_path, std::string_view image) {
  std::string_view label = el.get("label").value_or("");
  std::string_view tag = el.tag();
  if (tag == "box") {
    if (inst.box) {
      ++issues["extra box in group ignored"];
    } else {
      inst.box = box_coords(el, w, h, issues, xml_path, image, label);
    }
  } else if (tag == "polygon") {
    Points ring = read_points(el, xml_path, image, label);
    if (ring.size() < 3) {
      ++issues["polygon ring with <3 points dropped"];
      return true;
    }
    require_finite(ring, xml_path, image, label, "polygon ring");
    inst.polygon.push_back(clamp_xy(ring, w, h));
  } else if (tag == "polyline") {
    if (inst.polyline) {
      ++issues["extra polyline in group ignored"];
    } else {
      Points line = read_points(el, xml_path, image, label);
      require_finite(line, xml_path, image, label, "polyline");
      inst.polyline = clamp_xy(line, w, h);
    }
  } else if (tag == "points") {
    fill_points(inst, el, cid, taxonomy, w, h, issues, xml_path, image, label);
  } else if (tag == "skeleton") {
    fill_skeleton(inst, el, cid, taxonomy, w, h, issues, xml_path, image, label);
  }
  return false;
}

}  // namespace detail

namespace {

bool has_geometry(const Instance& inst) {
  return inst.box || !inst.polygon.empty() || inst.keypoints || inst.polyline;
}

std::string_view required_label(const XmlElement& el, const std::string& xml_path,
                                std::string_view image) {
  std::optional<std::string_view> label = el.get("label");
  if (!label) {
    throw ValueError(xml_path + ": image " + utils::repr_str(image) + ": <" +
                     std::string(el.tag()) + "> without label");
  }
  return *label;
}

// 0 when the shape stands alone (attribute missing or empty).
std::int64_t group_id(const XmlElement& el, const std::string& xml_path, std::string_view image) {
  std::optional<std::string_view> text = el.get("group_id");
  if (!text || text->empty()) return 0;
  std::optional<std::int64_t> gid = utils::parse_py_int(*text);
  if (!gid) {
    throw ValueError(xml_path + ": image " + utils::repr_str(image) + ": group_id " +
                     utils::repr_str(*text) + " is not an integer");
  }
  return *gid;
}

ImageRecord parse_image(const XmlElement& image_el, const std::string& xml_path,
                        const Taxonomy& taxonomy, const std::string& images_root,
                        detail::Issues& issues) {
  std::optional<std::string_view> raw_name = image_el.get("name");
  if (!raw_name) throw ValueError(xml_path + ": <image> without name");
  std::string name = detail::slash_name(*raw_name);
  auto [w, h] = require_size(image_el.get("width"), image_el.get("height"), xml_path, name);

  ImageRecord record;
  record.image_path = detail::image_path(images_root, name);
  record.width = w;
  record.height = h;
  record.tags = taxonomy.empty_tags();
  // Only the last component loses its extension: a dot in a directory name
  // ("v1.2/frame001") must not cut the id.
  record.image_id = detail::strip_extension(name);

  std::string context = xml_path + " image " + name;
  std::unordered_map<std::int64_t, std::size_t> groups;  // group id -> index in instances
  std::unordered_set<std::size_t> ring_dropped;          // indices in instances
  for (const XmlElement& el : image_el.children()) {
    std::string_view tag = el.tag();
    if (tag == "tag") {
      std::optional<std::int64_t> tid =
          taxonomy.tag_id(required_label(el, xml_path, name), context);
      if (tid) (*record.tags)[static_cast<std::size_t>(*tid)] = 1.0f;
      continue;
    }
    if (std::find(detail::SHAPES.begin(), detail::SHAPES.end(), tag) == detail::SHAPES.end()) {
      continue;
    }
    std::optional<std::int64_t> cid =
        taxonomy.category_id(required_label(el, xml_path, name), context);
    if (!cid) continue;
    std::int64_t gid = group_id(el, xml_path, name);
    std::size_t index = record.instances.size();
    auto [it, created] = gid > 0 ? groups.try_emplace(gid, index) : std::pair{groups.end(), true};
    if (created) {
      Instance& inst = record.instances.emplace_back();
      inst.category_id = *cid;
      if (gid > 0) inst.source_group = gid;
    } else {
      index = it->second;
    }
    if (detail::fill_shape(record.instances[index], el, *cid, taxonomy, w, h, issues, xml_path,
                           name)) {
      ring_dropped.insert(index);
    }
  }

  if (!ring_dropped.empty()) {
    std::vector<Instance> kept;
    kept.reserve(record.instances.size());
    for (std::size_t i = 0; i < record.instances.size(); ++i) {
      if (ring_dropped.count(i) && !has_geometry(record.instances[i])) {
        ++issues["instance with no remaining geometry dropped"];
      } else {
        kept.push_back(std::move(record.instances[i]));
      }
    }
    record.instances = std::move(kept);
  }
  return record;
}

}  // namespace

std::vector<ImageRecord> parse_vexa(const std::string& xml_path, const Taxonomy& taxonomy,
                                    const std::string& images_root) {
  XmlDocument doc = XmlDocument::load_file(xml_path);
  XmlElement root = doc.root();
  require_root(root.tag(), "annotations", "VEXA 1.1", xml_path);
  bool has_image = false;
  bool has_track = false;
  for (const XmlElement& el : root.children()) {
    has_image = has_image || el.tag() == "image";
    has_track = has_track || el.tag() == "track";
  }
  if (!has_image && has_track) {
    throw ValueError(xml_path +
                     ": this is a VEXA VIDEO export (track-based). Nemrak needs the 'VEXA for "
                     "images 1.1' format \u2014 re-export the task with images, or convert "
                     "tracks to per-frame shapes first.");
  }

  detail::Issues issues;
  std::vector<ImageRecord> records;
  for (const XmlElement& el : root.children()) {
    if (el.tag() == "image")
      records.push_back(parse_image(el, xml_path, taxonomy, images_root, issues));
  }
  // Only a file read to its end reports its counted issues.
  for (const auto& [msg, n] : issues) {
    warn(xml_path + ": " + msg + " (x" + std::to_string(n) + ")");
  }
  return records;
}

}  // namespace nemrak::data::parsers
