#include "nemrak/data/parsers/vexa_xml.hpp"

#include "vexa_xml_detail.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "clamping.hpp"
#include "image_names.hpp"
#include "known_ids.hpp"
#include "nemrak/data/parsers/dispatch.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/paths.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/text.hpp"
#include "nemrak/utils/warn.hpp"
#include "number_text.hpp"

namespace nemrak::data::parsers {

namespace detail {

namespace {

Point clamp_point(const Point& p, int w, int h) {
  return {clamp_coord(p[0], w), clamp_coord(p[1], h)};
}

// The attributes read off shape elements, all fetched in one walk per element.
enum Attr : std::size_t {
  LABEL,
  GROUP_ID,
  POINTS,
  XTL,
  YTL,
  XBR,
  YBR,
  ROTATION,
  OCCLUDED,
  OUTSIDE,
  ATTR_COUNT
};
constexpr std::array<std::string_view, ATTR_COUNT> ATTR_NAMES{
    "label", "group_id", "points", "xtl", "ytl", "xbr", "ybr", "rotation", "occluded", "outside"};

struct ShapeAttrs {
  explicit ShapeAttrs(const XmlElement& element) : el(element) { el.get(ATTR_NAMES, values); }
  std::optional<std::string_view> operator[](Attr attr) const { return values[attr]; }
  bool is_on(Attr attr) const { return values[attr] == "1"; }

  XmlElement el;
  std::array<std::optional<std::string_view>, ATTR_COUNT> values;
};

// The prefix of hard errors about one element of one image.
std::string where(std::string_view xml_path, std::string_view image, std::string_view label) {
  return std::string(xml_path) + ": image " + utils::repr_str(image) + " label " +
         utils::repr_str(label) + ": ";
}

double read_number(const ShapeAttrs& attrs, Attr attr, std::string_view xml_path,
                   std::string_view image, std::string_view label) {
  std::optional<std::string_view> text = attrs[attr];
  if (!text) {
    utils::raise<ValueError>("{}<{}> without {}", where(xml_path, image, label), attrs.el.tag(),
                             ATTR_NAMES[attr]);
  }
  std::optional<double> value = read_float(*text);
  NEMRAK_CHECK(value, ValueError, "{}{} {} is not a number", where(xml_path, image, label),
               ATTR_NAMES[attr], utils::repr_str(*text));
  return *value;
}

// parse_points of a present text, into `out` (its storage reused).
void points_into(std::string_view text, Points& out);

// The element's point list into `out`, its faults named by file, image and label.
void read_points_into(const ShapeAttrs& attrs, std::string_view xml_path, std::string_view image,
                      std::string_view label, Points& out) {
  if (!attrs[POINTS]) {
    utils::raise<ValueError>("{}<{}> without points", where(xml_path, image, label),
                             attrs.el.tag());
  }
  try {
    points_into(*attrs[POINTS], out);
  } catch (const ValueError& e) {
    utils::raise<ValueError>("{}{}", where(xml_path, image, label), e.what());
  }
}

Points read_points(const ShapeAttrs& attrs, std::string_view xml_path, std::string_view image,
                   std::string_view label) {
  Points out;
  read_points_into(attrs, xml_path, image, label, out);
  return out;
}

// Points read only to be copied into keypoint rows, kept to spare an allocation per element.
Points& scratch_points() {
  thread_local Points scratch;
  // A rare long list does not keep its storage for the thread's life.
  if (scratch.capacity() > 1024) Points().swap(scratch);
  return scratch;
}

// Counted in place: the message is copied only the first time it is met.
void count(Issues& issues, std::string_view msg) {
  if (auto it = issues.find(msg); it != issues.end()) {
    ++it->second;
  } else {
    issues.emplace(msg, 1);
  }
}

void clamp_in_place(Points& pts, int w, int h) {
  for (Point& p : pts) p = clamp_point(p, w, h);
}

// Space as str.strip() removes it: ASCII whitespace and the separators
// \x1c-\x1f; every other whitespace character is encoded with a non-ASCII byte.
bool may_be_space(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == ' ' || (b >= '\t' && b <= '\r') || (b >= 0x1c && b <= 0x1f) || b >= 0x80;
}

// A text that its label key equals: ASCII, no upper case, nothing to strip.
bool is_key_already(std::string_view s) {
  if (s.empty()) return true;
  if (may_be_space(s.front()) || may_be_space(s.back())) return false;
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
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

void fill_keypoints(Instance& inst, Keypoints rows, Issues& issues) {
  if (inst.keypoints) {
    count(issues, "extra keypoint shape in group ignored");
    return;
  }
  inst.keypoints = std::move(rows);
}

void fill_points(Instance& inst, const ShapeAttrs& attrs, std::int64_t cid,
                 const Taxonomy& taxonomy, int w, int h, Issues& issues, std::string_view xml_path,
                 std::string_view image, std::string_view label) {
  Points& pts = scratch_points();
  read_points_into(attrs, xml_path, image, label, pts);
  require_finite(pts, xml_path, image, label, "points");
  std::size_t k = taxonomy.kpt_names(cid).size();
  if (k == 0 || pts.size() != k) {
    count(issues, "<points> count != taxonomy K -> instance ignored");
    inst.ignore = true;
    return;
  }
  float v = attrs.is_on(OCCLUDED) ? 1.0f : 2.0f;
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
    count(issues, "skeleton on category without taxonomy keypoints -> instance ignored");
    inst.ignore = true;
    return;
  }
  // Label keys of the stored names; a name that is its own key is not copied.
  const auto is_key = [](const Taxonomy::json& name) {
    return is_key_already(name.get_ref<const std::string&>());
  };
  std::vector<std::string> built;  // reserved: `names` points into it
  std::vector<std::string_view> names;
  if (!std::all_of(stored.begin(), stored.end(), is_key)) built.reserve(stored.size());
  names.reserve(stored.size());
  for (const auto& name : stored) {
    const auto& text = name.get_ref<const std::string&>();
    if (is_key_already(text)) {
      names.push_back(text);
    } else {
      names.push_back(built.emplace_back(utils::norm_key(text)));
    }
  }

  Keypoints rows(names.size(), Keypoint{0.0f, 0.0f, 0.0f});
  for (const XmlElement& child : el.children()) {
    if (!child.is("points")) continue;
    const ShapeAttrs attrs(child);
    std::string_view raw = attrs[LABEL].value_or("");
    auto it = is_key_already(raw) ? std::find(names.begin(), names.end(), raw)
                                  : std::find(names.begin(), names.end(), utils::norm_key(raw));
    if (it == names.end()) {
      if (!taxonomy.ignore_unknown()) {
        std::vector<std::string> as_stored;
        for (const auto& name : stored) as_stored.push_back(name.get<std::string>());
        utils::raise<ValueError>("{}: skeleton point label {} not in taxonomy keypoints {}",
                                 xml_path, utils::repr_str(raw), utils::list_form(as_stored));
      }
      ++issues["skeleton point label " + utils::repr_str(raw) + " not in taxonomy -> skipped"];
      continue;
    }
    if (attrs.is_on(OUTSIDE)) continue;
    Points& pts = scratch_points();
    read_points_into(attrs, xml_path, image, label, pts);
    NEMRAK_CHECK(!pts.empty(), ValueError, "{}skeleton point {} has no coordinates",
                 where(xml_path, image, label), utils::repr_str(raw));
    require_finite(pts.front(), xml_path, image, label, "skeleton point");
    Point c = clamp_point(pts.front(), w, h);
    rows[static_cast<std::size_t>(it - names.begin())] = {c[0], c[1],
                                                          attrs.is_on(OCCLUDED) ? 1.0f : 2.0f};
  }
  fill_keypoints(inst, std::move(rows), issues);
}

// Appends the points of a list written the plain way ("x,y;x,y", plain decimals, an optional
// ';' at the end) and returns true; false, with `out` left partly filled, for any other list.
bool read_plain_points(std::string_view text, Points& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    double x = 0.0, y = 0.0;
    p = read_plain(p, end, x);
    if (!p || p == end || *p != ',') return false;
    p = read_plain(p + 1, end, y);
    if (!p || (p != end && *p != ';')) return false;
    out.push_back({static_cast<float>(x), static_cast<float>(y)});
    if (p != end) ++p;
  }
  return true;
}

// How many times `c` occurs in `text`, eight bytes at a time: point lists are long.
std::size_t count_char(std::string_view text, char c) {
  constexpr std::uint64_t LOWS = 0x7F7F7F7F7F7F7F7Full;
  constexpr std::uint64_t ONES = 0x0101010101010101ull;
  std::size_t n = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    w ^= ONES * static_cast<unsigned char>(c);
    // The high bit of each byte of w that is zero (no carry crosses bytes).
    n += static_cast<std::size_t>(std::popcount(~(((w & LOWS) + LOWS) | w) & ~LOWS));
  }
  return n + static_cast<std::size_t>(std::count(text.begin() + i, text.end(), c));
}

void points_into(std::string_view rest, Points& out) {
  out.clear();
  out.reserve(count_char(rest, ';') + 1);
  if (read_plain_points(rest, out)) return;
  out.clear();
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // Pieces are nearly always written without spaces around them; only those
    // with a space at either end are copied to be stripped.
    std::string stripped;
    if (piece.empty() || may_be_space(piece.front()) || may_be_space(piece.back())) {
      stripped = utils::py_strip(piece);
      piece = stripped;
    }
    if (piece.empty()) continue;
    std::size_t comma = piece.find(',');
    std::optional<double> x, y;
    if (comma != std::string_view::npos && piece.find(',', comma + 1) == std::string_view::npos) {
      x = read_float(piece.substr(0, comma));
      y = read_float(piece.substr(comma + 1));
    }
    NEMRAK_CHECK(x && y, ValueError, "malformed point {}", utils::repr_str(piece));
    out.push_back({static_cast<float>(*x), static_cast<float>(*y)});
  }
}

}  // namespace

Points parse_points(std::optional<std::string_view> attr) {
  NEMRAK_CHECK(attr, ValueError, "missing point list");
  Points out;
  points_into(*attr, out);
  return out;
}

Points clamp_xy(const Points& pts, int w, int h) {
  Points out = pts;
  clamp_in_place(out, w, h);
  return out;
}

namespace {

// The axis-aligned, clamped box of a `box` element (rotated boxes bounded).
Box box_coords(const ShapeAttrs& attrs, int w, int h, Issues& issues, std::string_view xml_path,
               std::string_view image, std::string_view label) {
  double x1 = read_number(attrs, XTL, xml_path, image, label);
  double y1 = read_number(attrs, YTL, xml_path, image, label);
  double x2 = read_number(attrs, XBR, xml_path, image, label);
  double y2 = read_number(attrs, YBR, xml_path, image, label);
  std::optional<std::string_view> rotation = attrs[ROTATION];
  double angle =
      rotation && !rotation->empty() ? read_number(attrs, ROTATION, xml_path, image, label) : 0.0;
  if (angle != 0.0) {  // NaN included: its corners fail the finite check below
    count(issues, "rotated box converted to AABB");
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

// fill_shape over the element's attributes, already read.
bool fill_shape_with(Instance& inst, const ShapeAttrs& attrs, std::int64_t cid,
                     const Taxonomy& taxonomy, int w, int h, Issues& issues,
                     std::string_view xml_path, std::string_view image) {
  std::string_view label = attrs[LABEL].value_or("");
  const XmlElement& el = attrs.el;
  if (el.is("box")) {
    if (inst.box) {
      count(issues, "extra box in group ignored");
    } else {
      inst.box = box_coords(attrs, w, h, issues, xml_path, image, label);
    }
  } else if (el.is("polygon")) {
    Points ring = read_points(attrs, xml_path, image, label);
    if (ring.size() < 3) {
      count(issues, "polygon ring with <3 points dropped");
      return true;
    }
    require_finite(ring, xml_path, image, label, "polygon ring");
    clamp_in_place(ring, w, h);
    inst.polygon.push_back(std::move(ring));
  } else if (el.is("polyline")) {
    if (inst.polyline) {
      count(issues, "extra polyline in group ignored");
    } else {
      Points line = read_points(attrs, xml_path, image, label);
      require_finite(line, xml_path, image, label, "polyline");
      clamp_in_place(line, w, h);
      inst.polyline = std::move(line);
    }
  } else if (el.is("points")) {
    fill_points(inst, attrs, cid, taxonomy, w, h, issues, xml_path, image, label);
  } else if (el.is("skeleton")) {
    fill_skeleton(inst, el, cid, taxonomy, w, h, issues, xml_path, image, label);
  }
  return false;
}

}  // namespace

bool fill_shape(Instance& inst, const XmlElement& el, std::int64_t cid, const Taxonomy& taxonomy,
                int w, int h, Issues& issues, std::string_view xml_path, std::string_view image) {
  return fill_shape_with(inst, ShapeAttrs(el), cid, taxonomy, w, h, issues, xml_path, image);
}

}  // namespace detail

namespace {

bool has_geometry(const Instance& inst) {
  return inst.box || !inst.polygon.empty() || inst.keypoints || inst.polyline;
}

std::string_view required_label(const XmlElement& el, std::optional<std::string_view> label,
                                const std::string& xml_path, std::string_view image) {
  if (!label) {
    utils::raise<ValueError>("{}: image {}: <{}> without label", xml_path, utils::repr_str(image),
                             el.tag());
  }
  return *label;
}

// 0 when the shape stands alone (attribute missing or empty).
std::int64_t group_id(std::optional<std::string_view> text, const std::string& xml_path,
                      std::string_view image) {
  if (!text || text->empty()) return 0;
  std::optional<std::int64_t> gid = utils::parse_py_int(*text);
  NEMRAK_CHECK(gid, ValueError, "{}: image {}: group_id {} is not an integer", xml_path,
               utils::repr_str(image), utils::repr_str(*text));
  return *gid;
}

// Group id -> index in instances, for one image. An image holds a handful of groups, searched
// in a reused array; past that many, a map takes over so that no image costs quadratic time.
class GroupIndex {
 public:
  void clear() {
    few_.clear();
    many_.clear();
  }
  // The index kept for `gid` and false; or `index`, now kept for it, and true.
  std::pair<std::size_t, bool> try_emplace(std::int64_t gid, std::size_t index) {
    if (many_.empty()) {
      for (const auto& [g, i] : few_) {
        if (g == gid) return {i, false};
      }
      if (few_.size() < FEW) {
        few_.emplace_back(gid, index);
        return {index, true};
      }
      many_.insert(few_.begin(), few_.end());
    }
    auto [it, created] = many_.try_emplace(gid, index);
    return {it->second, created};
  }

 private:
  static constexpr std::size_t FEW = 32;
  std::vector<std::pair<std::int64_t, std::size_t>> few_;
  std::unordered_map<std::int64_t, std::size_t> many_;
};

// What the images of one file share, kept to spare allocations per image.
struct FileState {
  const std::string& xml_path;
  const Taxonomy& taxonomy;
  detail::Issues issues;
  detail::KnownIds category_ids;
  detail::KnownIds tag_ids;
  GroupIndex groups;
  std::unordered_set<std::size_t> ring_dropped;  // indices in instances
  detail::ImagePaths images;
};

bool is_shape(const XmlElement& el) {
  return std::any_of(detail::SHAPES.begin(), detail::SHAPES.end(),
                     [&](std::string_view shape) { return el.is(shape); });
}

ImageRecord parse_image(const XmlElement& image_el, FileState& file) {
  const std::string& xml_path = file.xml_path;
  const Taxonomy& taxonomy = file.taxonomy;
  std::optional<std::string_view> raw_name = image_el.get("name");
  NEMRAK_CHECK(raw_name, ValueError, "{}: <image> without name", xml_path);
  std::string name = detail::slash_name(*raw_name);
  auto [w, h] = require_size(image_el.get("width"), image_el.get("height"), xml_path, name);

  ImageRecord record;
  record.image_path = file.images.path_of(name);
  record.width = w;
  record.height = h;
  record.tags = taxonomy.empty_tags();
  // Only the last component loses its extension: a dot in a directory name
  // ("v1.2/frame001") must not cut the id.
  record.image_id = detail::strip_extension(name);

  std::size_t shapes = 0;
  for (const XmlElement& el : image_el.children()) shapes += is_shape(el);
  record.instances.reserve(shapes);

  // Named in unknown-label errors only, so only built for a label not met before.
  auto context = [&] { return xml_path + " image " + name; };
  file.groups.clear();
  file.ring_dropped.clear();
  for (const XmlElement& el : image_el.children()) {
    if (el.is("tag")) {
      std::string_view label = required_label(el, el.get("label"), xml_path, name);
      std::optional<std::int64_t> tid =
          file.tag_ids.get(label, [&] { return taxonomy.tag_id(label, context()); });
      if (tid) (*record.tags)[static_cast<std::size_t>(*tid)] = 1.0f;
      continue;
    }
    if (!is_shape(el)) continue;
    const detail::ShapeAttrs attrs(el);
    std::string_view label = required_label(el, attrs[detail::LABEL], xml_path, name);
    std::optional<std::int64_t> cid =
        file.category_ids.get(label, [&] { return taxonomy.category_id(label, context()); });
    if (!cid) continue;
    std::int64_t gid = group_id(attrs[detail::GROUP_ID], xml_path, name);
    std::size_t index = record.instances.size();
    bool created = true;
    if (gid > 0) std::tie(index, created) = file.groups.try_emplace(gid, index);
    if (created) {
      Instance& inst = record.instances.emplace_back();
      inst.category_id = *cid;
      if (gid > 0) inst.source_group = gid;
    }
    if (detail::fill_shape_with(record.instances[index], attrs, *cid, taxonomy, w, h, file.issues,
                                xml_path, name)) {
      file.ring_dropped.insert(index);
    }
  }

  if (!file.ring_dropped.empty()) {
    std::vector<Instance> kept;
    kept.reserve(record.instances.size());
    for (std::size_t i = 0; i < record.instances.size(); ++i) {
      if (file.ring_dropped.count(i) && !has_geometry(record.instances[i])) {
        ++file.issues["instance with no remaining geometry dropped"];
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
  XmlDocument doc = XmlDocument::load_file_markup(xml_path);
  return detail::read_vexa(doc.root(), xml_path, taxonomy, images_root);
}

std::vector<ImageRecord> detail::read_vexa(const XmlElement& root, const std::string& xml_path,
                                           const Taxonomy& taxonomy,
                                           const std::string& images_root) {
  require_root(root.tag(), "annotations", "VEXA 1.1", xml_path);
  std::size_t images = 0;
  bool has_track = false;
  for (const XmlElement& el : root.children()) {
    images += el.is("image");
    has_track = has_track || el.is("track");
  }
  NEMRAK_CHECK(images > 0 || !has_track, ValueError,
               "{}: this is a VEXA VIDEO export (track-based). Nemrak needs the 'VEXA for "
               "images 1.1' format \u2014 re-export the task with images, or convert tracks to "
               "per-frame shapes first.",
               xml_path);

  FileState file{xml_path, taxonomy, {}, {}, {}, {}, {}, detail::ImagePaths(images_root)};
  std::vector<ImageRecord> records;
  records.reserve(images);
  for (const XmlElement& el : root.children()) {
    if (el.is("image")) records.push_back(parse_image(el, file));
  }
  // Only a file read to its end reports its counted issues.
  for (const auto& [msg, n] : file.issues) warn(fmt::format("{}: {} (x{})", xml_path, msg, n));
  return records;
}

}  // namespace nemrak::data::parsers
