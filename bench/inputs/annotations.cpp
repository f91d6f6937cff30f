// The two XML sources: one VEXA export with every shape kind and a folder of
// VOC files, text laid out as the exporting tools write it. Every draw is its
// own statement (never two in one call's arguments, whose order C++ leaves
// open), so any compiler writes the same bytes for a seed.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "groups.hpp"

namespace nemrak::bench::inputs {

namespace {

using Point = std::array<double, 2>;

// Clamps a point into the closed image rectangle, so a vertex can lie exactly on the right or
// bottom edge.
Point clip(Point p) {
  return {std::clamp(p[0], 0.0, double{kImageW}), std::clamp(p[1], 0.0, double{kImageH})};
}

Point anywhere(Rng& rng) { return {rng.uniform(0, kImageW), rng.uniform(0, kImageH)}; }

// Formats points as "x,y" pairs joined by ';'. The trailing ';' is removed, and an empty list
// gives an empty string.
std::string points_text(const std::vector<Point>& pts) {
  std::string s;
  for (const auto& p : pts) fmt::format_to(std::back_inserter(s), "{:.2f},{:.2f};", p[0], p[1]);
  if (!s.empty()) s.pop_back();
  return s;
}

// occluded, z_order and, on a fifth of the shapes, a group id.
std::string shape_attributes(Rng& rng) {
  // A declaration's initialisers run in order, so occluded is always drawn before raised.
  const bool occluded = rng.chance(0.15), raised = rng.chance(0.1);
  std::string s = fmt::format(R"( occluded="{:d}" z_order="{:d}")", occluded, raised);
  if (rng.chance(0.2)) s += fmt::format(R"( group_id="{}")", rng.randint(1, 6));
  return s;
}

std::string box(Rng& rng) {
  const double w = rng.log_uniform(8, 400), h = rng.log_uniform(8, 400);
  const Point c = anywhere(rng);
  const Point lo = clip({c[0] - w / 2, c[1] - h / 2}), hi = clip({c[0] + w / 2, c[1] + h / 2});
  // The index is below 7, which takes the first seven kLabels entries, car to sign.
  const auto label = kLabels[static_cast<std::size_t>(rng.randint(0, 7))];  // the object labels
  // The uniform draw happens only when the chance succeeds, so the number of draws per box varies
  // but is fixed by the seed.
  const std::string rotation =
      rng.chance(0.2) ? fmt::format(R"( rotation="{:.1f}")", rng.uniform(1, 89)) : "";
  const std::string attributes = shape_attributes(rng);
  // Rotation and attributes are drawn in earlier statements, so these format arguments make no
  // draws.
  return fmt::format(R"(<box label="{}" xtl="{:.2f}" ytl="{:.2f}" xbr="{:.2f}" ybr="{:.2f}"{}{}/>)",
                     label, lo[0], lo[1], hi[0], hi[1], rotation, attributes);
}

// A star-shaped ring: sorted angles, radii between 60% and 100% of r.
std::string polygon(Rng& rng) {
  static constexpr std::array<std::string_view, 4> labels = {"car", "road", "building", "person"};
  // The shape has 8 to 30 vertices.
  const int n = rng.randint(8, 31);
  const double r = rng.uniform(10, 200);
  std::vector<double> angles(static_cast<std::size_t>(n));
  for (double& a : angles) a = rng.uniform(0, 2 * std::numbers::pi);
  // Sorting the angles links vertices in angular order around c, so the ring does not cross
  // itself; clipping can still flatten it along an image edge.
  std::sort(angles.begin(), angles.end());
  const Point c = anywhere(rng);
  std::vector<Point> pts;
  for (const double a : angles) {
    // Each vertex gets its own radius, for example 60 to 100 when r is 100.
    const double rad = r * rng.uniform(0.6, 1.0);
    pts.push_back(clip({c[0] + rad * std::cos(a), c[1] + rad * std::sin(a)}));
  }
  const auto label = labels[static_cast<std::size_t>(rng.randint(0, 4))];
  // points_text makes no draws, so shape_attributes is the only argument that uses the stream.
  return fmt::format(R"(<polygon label="{}" points="{}"{}/>)", label, points_text(pts),
                     shape_attributes(rng));
}

// A drifting random walk, as lane markings and curbs wander across a frame.
std::string polyline(Rng& rng) {
  const int n = rng.randint(5, 21);
  const Point drift = {rng.uniform(-30, 30), rng.uniform(-30, 30)};
  Point at = anywhere(rng);
  std::vector<Point> pts;
  for (int i = 0; i < n; ++i) {
    // The unclipped position carries on walking and only stored points are clipped, so a line can
    // leave the frame and come back in.
    at = {at[0] + drift[0] + rng.normal(0, 8), at[1] + drift[1] + rng.normal(0, 8)};
    pts.push_back(clip(at));
  }
  const auto label = rng.chance(0.5) ? "lane" : "curb";
  return fmt::format(R"(<polyline label="{}" points="{}"{}/>)", label, points_text(pts),
                     shape_attributes(rng));
}

// Five points around a centre: a person's keypoints as one point set.
std::string point_set(Rng& rng) {
  const Point c = anywhere(rng);
  std::vector<Point> pts;
  for (int i = 0; i < 5; ++i)
    pts.push_back(clip({c[0] + rng.normal(0, 20), c[1] + rng.normal(0, 20)}));
  return fmt::format(R"(<points label="person" points="{}"{}/>)", points_text(pts),
                     shape_attributes(rng));
}

// Writes one nested points element per kKeypointNames entry, each with its own outside and
// occluded flags.
std::string skeleton(Rng& rng) {
  const Point c = anywhere(rng);
  std::string s = fmt::format(R"(<skeleton label="person"{}>)", shape_attributes(rng));
  for (const auto name : kKeypointNames) {
    const Point p = clip({c[0] + rng.normal(0, 15), c[1] + rng.normal(0, 15)});
    const bool outside = rng.chance(0.15), occluded = rng.chance(0.15);
    s += fmt::format(
        "\n      <points label=\"{}\" points=\"{:.2f},{:.2f}\" outside=\"{:d}\" "
        "occluded=\"{:d}\"/>",
        name, p[0], p[1], outside, occluded);
  }
  // The closing tag is indented to match the four-space indent that image() gives each shape.
  return s + "\n    </skeleton>";
}

// Shapes of one image in a shuffled order (exports interleave kinds), then its tags.
std::string image(Rng& rng, int id) {
  std::vector<std::string> shapes;
  // Each kind has a count range for randint; every kind is drawn in this fixed order before the
  // shuffle.
  const std::pair<std::string (*)(Rng&), std::array<int, 2>> kinds[] = {{box, {5, 12}},
                                                                        {polygon, {2, 7}},
                                                                        {polyline, {1, 6}},
                                                                        {point_set, {1, 4}},
                                                                        {skeleton, {1, 4}}};
  for (const auto& [make, count] : kinds) {
    for (int n = rng.randint(count[0], count[1]); n > 0; --n) shapes.push_back(make(rng));
  }
  // This is a Fisher-Yates shuffle: position i - 1 swaps with a random index below i. With three
  // shapes, index 2 swaps with 0, 1 or 2, then index 1 swaps with 0 or 1.
  for (std::size_t i = shapes.size(); i > 1; --i) {
    std::swap(shapes[i - 1], shapes[static_cast<std::size_t>(rng.randint(0, static_cast<int>(i)))]);
  }
  // Holds the indices of all five kTags.
  std::array<std::size_t, kTags.size()> tags = {0, 1, 2, 3, 4};
  const int n_tags = rng.randint(0, 3);
  // This partial shuffle puts n_tags distinct tags in the first slots, so no tag repeats on an
  // image.
  for (int i = 0; i < n_tags; ++i) {
    std::swap(tags[static_cast<std::size_t>(i)],
              tags[static_cast<std::size_t>(rng.randint(i, static_cast<int>(tags.size())))]);
    // Tags are appended after the shuffle, so they always follow the shapes.
    shapes.push_back(fmt::format(R"(<tag label="{}"/>)", kTags[tags[static_cast<std::size_t>(i)]]));
  }
  // For example, id 1234 becomes seq_02/img_001234.jpg, since 1234 / 500 is 2.
  std::string s = fmt::format(
      "  <image id=\"{0}\" name=\"seq_{1:02d}/img_{0:06d}.jpg\" width=\"{2}\" height=\"{3}\">\n",
      id, id / 500, kImageW, kImageH);
  for (const auto& shape : shapes) s += "    " + shape + "\n";
  return s + "  </image>\n";
}

// Binary mode keeps newlines as written. A failed flush throws, naming the path.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// The whole document is built in memory, with image ids 0 to images - 1, then written once.
void write_annotations(const fs::path& out, int images, Rng& rng) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<annotations>\n  <version>1.1</version>\n";
  for (int i = 0; i < images; ++i) text += image(rng, i);
  write_text(out / "annotations.xml", text + "</annotations>\n");
}

void write_voc(const fs::path& out, int files, Rng& rng) {
  static constexpr std::array<std::array<int, 2>, 4> sizes = {
      {{500, 375}, {500, 333}, {375, 500}, {640, 480}}};
  fs::create_directories(out / "voc");
  for (int i = 0; i < files; ++i) {
    const auto [w, h] = sizes[static_cast<std::size_t>(rng.randint(0, 4))];
    std::string objects;
    for (int k = 0; k < 10; ++k) {
      // With w = 500, bw stays below 250 and x stays below w - bw, so xmax = x + bw is at most
      // 499, inside the image.
      const int bw = rng.randint(8, w / 2), bh = rng.randint(8, h / 2);
      const int x = rng.randint(1, w - bw), y = rng.randint(1, h - bh);
      // The index is below 20, so it covers every kVocClasses entry.
      const auto name = kVocClasses[static_cast<std::size_t>(rng.randint(0, 20))];
      const bool truncated = rng.chance(0.2), difficult = rng.chance(0.1);
      objects += fmt::format(
          "\t<object>\n\t\t<name>{}</name>\n\t\t<pose>Unspecified</pose>\n"
          "\t\t<truncated>{:d}</truncated>\n\t\t<difficult>{:d}</difficult>\n\t\t<bndbox>\n"
          "\t\t\t<xmin>{}</xmin>\n\t\t\t<ymin>{}</ymin>\n\t\t\t<xmax>{}</xmax>\n"
          "\t\t\t<ymax>{}</ymax>\n\t\t</bndbox>\n\t</object>\n",
          name, truncated, difficult, x, y, x + bw, y + bh);
    }
    // Uses the same six-digit number for the file and its filename element, for example 000042.xml
    // and 000042.jpg.
    write_text(out / "voc" / fmt::format("{:06d}.xml", i),
               fmt::format("<annotation>\n\t<folder>VOC2012</folder>\n\t<filename>{:06d}.jpg"
                           "</filename>\n\t<source>\n\t\t<database>synthetic</database>\n"
                           "\t</source>\n\t<size>\n\t\t<width>{}</width>\n\t\t<height>{}"
                           "</height>\n\t\t<depth>3</depth>\n\t</size>\n\t<segmented>0"
                           "</segmented>\n{}</annotation>\n",
                           i, w, h, objects));
  }
}

}  // namespace nemrak::bench::inputs
