/*
 * Tests how detail::fill_shape turns box, polygon, polyline, points and skeleton elements into one
 * Instance, and the helpers parse_points, read_float and clamp_xy that it relies on. Every case
 * uses a small taxonomy with a keypoint-less car and a three-keypoint person. The fill helper
 * wraps a fragment in a root element and feeds each child in order into one shared Instance and
 * one Issues tally, on a 100 x 80 image. Tests then check the instance, the issue counts, the drop
 * flag of each element, or the exact ValueError text, which names the file, the image and the
 * label.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "data/parsers/number_text.hpp"
#include "data/parsers/vexa_xml_detail.hpp"
#include "expect_error.hpp"
#include "nemrak/data/parsers/vexa_xml.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/text.hpp"

namespace nemrak::data::parsers {
namespace {

using detail::Issues;

// The keypoint order nose, "Left Eye", right_eye fixes rows 0, 1 and 2 in every expected
// Keypoints. The mixed case and spacing let the skeleton tests check how labels are matched.
// ignore_unknown goes to the Taxonomy and decides whether an unknown skeleton point label is
// skipped with an issue or raised.
Taxonomy shapes_taxonomy(bool ignore_unknown = false) {
  return Taxonomy(Taxonomy::json::parse(R"({"categories": [
      {"name": "car"},
      {"name": "person", "keypoints": ["nose", "Left Eye", "right_eye"]}]})"),
                  ignore_unknown);
}

// Category indices follow the order of the categories in the JSON above, so CAR has no keypoints
// and PERSON has three.
constexpr std::int64_t CAR = 0;
constexpr std::int64_t PERSON = 1;

// What filling shapes into one instance left behind.
struct Filled {
  // Every element of one fill call writes into this same instance, so later elements see what
  // earlier ones set, for example "first box wins".
  Instance inst;
  // Counts per issue message, compared whole with EXPECT_EQ, so an unexpected extra message fails
  // a test.
  Issues issues;
  std::vector<bool> dropped;  // fill_shape's result per element
};

// Fills the shape elements of `shapes` into one instance of a 100 x 80 image,
// as the reader does for a merged group.
Filled fill(std::string_view shapes, std::int64_t cid, bool ignore_unknown = false) {
  // Each call builds a fresh taxonomy, so the leniency flag applies to that call only.
  Taxonomy tax = shapes_taxonomy(ignore_unknown);
  // The <g> wrapper lets a test pass several sibling shapes in one string. "t.xml" becomes the
  // prefix of every error message.
  XmlDocument doc = XmlDocument::parse("<g>" + std::string(shapes) + "</g>", "t.xml");
  Filled out;
  // Children are visited in document order, and that order decides which box, polyline or keypoint
  // set is kept and which is reported as extra.
  for (const XmlElement& el : doc.root().children()) {
    // 100 and 80 are the width and height used for clamping. "im.jpg" is the image name that
    // appears in error messages.
    out.dropped.push_back(
        detail::fill_shape(out.inst, el, cid, tax, 100, 80, out.issues, "t.xml", "im.jpg"));
  }
  return out;
}

TEST(ParsePoints, ReadsPiecesAndRejectsMalformedOnes) {
  // Pieces are ';'-separated "x,y" pairs, and whitespace around numbers is allowed. Blank pieces
  // and a trailing ';' yield nothing. 1e40 overflows float to infinity instead of failing, so
  // non-finite values are left to the callers' finite checks.
  const struct {
    std::string_view text;
    Points points;
  } cases[] = {
      {"", {}},
      {" ; ;\t; ", {}},
      {"1,2;3.5,-4;", {{1, 2}, {3.5f, -4}}},
      {" 1 , 2 ;  3e1,4E-1 ", {{1, 2}, {30, 0.4f}}},
      {"0.1,1e40", {{0.1f, INFINITY}}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::parse_points(c.text), c.points) << c.text;
  // NaN never compares equal, so it is checked with isnan instead of through the table.
  EXPECT_TRUE(std::isnan(detail::parse_points("nan,1")[0][0]));

  // Each string has a pair with the wrong count of values, an empty value, a non-number, or a
  // piece with no comma, such as the "3" after ";;" or "2 3".
  for (std::string_view bad : {"1,2,3", "1", "1,,2", "1,", ",2", "a,b", "1,2;;3", "1,2 3"}) {
    EXPECT_THROW(detail::parse_points(bad), ValueError) << bad;
  }
  // An absent attribute (nullopt) is an error, while an empty string gives an empty list.
  EXPECT_THROW(detail::parse_points(std::nullopt), ValueError);
}

// The in-place reader must give float()'s answer bit for bit, on its fast
// paths and on everything it hands to the general rules.
TEST(ReadFloat, AgreesWithPythonFloatRules) {
  // Both parsers must agree on accept or reject, and on accept must give identical bits. memcmp
  // tells -0 from 0, which == would not. Any two NaNs count as equal, since their payloads may
  // differ.
  auto same = [](std::string_view text) {
    std::optional<double> fast = detail::read_float(text);
    std::optional<double> full = utils::parse_py_float(text);
    if (fast.has_value() != full.has_value()) return false;
    if (!fast) return true;
    return std::memcmp(&*fast, &*full, sizeof(double)) == 0 ||
           (std::isnan(*fast) && std::isnan(*full));
  };
  // The list covers plain digit runs and decimals as well as the forms passed on: exponents,
  // signs, surrounding and non-ASCII whitespace, underscores, infinities, nan, overflow, underflow
  // and junk. 9007199254740993 is 2^53 + 1, where exact double arithmetic on integers stops. The
  // last two literals join into one string.
  for (std::string_view text : {"0",
                                "-0",
                                "746.49",
                                "-3",
                                "5.",
                                ".5",
                                "-.5",
                                "000012.50",
                                "123456789012345",
                                "1234567890123456",
                                "0.1234567890123456789",
                                "9007199254740993",
                                "1e5",
                                "1E-3",
                                "1e",
                                "1e+",
                                ".",
                                "-",
                                "",
                                "+1",
                                " 1",
                                "1 ",
                                "\t2\n",
                                "1_0",
                                "1__0",
                                "_1",
                                "1_",
                                "1._5",
                                "inf",
                                "-Infinity",
                                "nAn",
                                "nan(1)",
                                "infinit",
                                "1e400",
                                "-1e400",
                                "1e-400",
                                "--1",
                                "1.2.3",
                                "0x10",
                                "1,2",
                                "\u00a01",
                                "1\u2003",
                                "\x1c"
                                "1"}) {
    EXPECT_TRUE(same(text)) << "'" << text << "'";
  }
  // A fixed seed makes the sweep repeatable. ASSERT stops at the first disagreement rather than
  // reporting up to 20000 of them.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // The modulus gives up to 17 digits, which spans both sides of the 15-digit range that a
    // double holds exactly.
    std::string text = std::to_string(rng() % 100000000000000000ull);
    // The position runs from 0 to size inclusive, so the dot can lead or trail, as in ".5" or
    // "5.".
    text.insert(rng() % (text.size() + 1), ".");
    if (rng() % 2) text.insert(0, "-");
    ASSERT_TRUE(same(text)) << text;
  }
}

// Each x is clamped into [0, w] and each y into [0, h] on its own, so (120, 90) becomes (100, 80)
// and (50, -0.5) becomes (50, 0). The result is a new vector.
TEST(ClampXy, LimitsEachCoordinateToTheImage) {
  Points pts{{-1, 5}, {120, 90}, {50, -0.5f}, {100, 80}};
  EXPECT_EQ(detail::clamp_xy(pts, 100, 80), (Points{{0, 5}, {100, 80}, {50, 0}, {100, 80}}));
  EXPECT_EQ(pts[0][0], -1);  // the input is not changed
}

TEST(BoxCoords, RotatedBoxesBecomeTheirAxisAlignedBounds) {
  // A rotated box is turned about its centre and replaced by its bounds. For the 20 x 40 box
  // centred at (30, 40), 90 degrees swaps the extents to give x 10..50 and y 30..50. At 30 degrees
  // the half width is 10cos30 + 20sin30 = 18.66, so x runs 11.34..48.66, and the half height is
  // 10sin30 + 20cos30 = 22.32, so y runs 17.68..62.32. Any rotation that parses as non-zero counts
  // as rotated, including 360, while an empty rotation and " -0.0 " do not. Corners outside the
  // image clamp, so 150..200 collapses to 100..100.
  const struct {
    std::string_view attrs;
    Box box;
    int rotated;  // count of "rotated box converted to AABB"
  } cases[] = {
      {R"(xtl="20" ytl="20" xbr="40" ybr="60" rotation="90")", {10, 30, 50, 50}, 1},
      {R"(xtl="40" ytl="60" xbr="20" ybr="20" rotation="90")", {10, 30, 50, 50}, 1},
      {R"(xtl="20" ytl="20" xbr="40" ybr="60" rotation="-90")", {10, 30, 50, 50}, 1},
      {R"(xtl="20" ytl="20" xbr="40" ybr="60" rotation="360")", {20, 20, 40, 60}, 1},
      {R"(xtl="20" ytl="20" xbr="40" ybr="60" rotation="30")",
       {11.339746f, 17.679491f, 48.660255f, 62.320507f},
       1},
      {R"(xtl="20" ytl="20" xbr="40" ybr="60")", {20, 20, 40, 60}, 0},
      {R"(xtl="20" ytl="20" xbr="40" ybr="60" rotation="")", {20, 20, 40, 60}, 0},
      {R"(xtl="20" ytl="20" xbr="40" ybr="60" rotation=" -0.0 ")", {20, 20, 40, 60}, 0},
      {R"(xtl="-5" ytl="-5" xbr="120" ybr="50")", {0, 0, 100, 50}, 0},
      {R"(xtl="150" ytl="10" xbr="200" ybr="20")", {100, 10, 100, 20}, 0},
      {R"(xtl="40" ytl="10" xbr="20" ybr="5")", {40, 10, 20, 5}, 0},  // inverted stays
  };
  for (const auto& c : cases) {
    Filled f = fill("<box " + std::string(c.attrs) + "/>", CAR);
    // ASSERT, since the loop below dereferences the box.
    ASSERT_TRUE(f.inst.box) << c.attrs;
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ((*f.inst.box)[i], c.box[i]) << c.attrs;
    EXPECT_EQ(f.issues, (c.rotated ? Issues{{"rotated box converted to AABB", 1}} : Issues{}));
  }
}

// A missing corner, an unparsable value and a non-finite value each throw. The label attribute is
// quoted in the message, or '' when it is absent. A nan or inf rotation parses, so it fails as
// "non-finite box coordinates" rather than as "not a number".
TEST(BoxCoords, UnreadableOrNonFiniteCornersFail) {
  const struct {
    std::string_view attrs;
    std::string_view message;
  } cases[] = {
      {R"(label="car" xtl="1" ytl="2" xbr="3")",
       "t.xml: image 'im.jpg' label 'car': <box> without ybr"},
      {R"(xtl="1" ytl="x" xbr="3" ybr="4")",
       "t.xml: image 'im.jpg' label '': ytl 'x' is not a number"},
      {R"(xtl="1" ytl="2" xbr="3" ybr="4" rotation="right")",
       "t.xml: image 'im.jpg' label '': rotation 'right' is not a number"},
      {R"(xtl="1" ytl="2" xbr="3" ybr="4" rotation="nan")",
       "t.xml: image 'im.jpg' label '': non-finite box coordinates"},
      {R"(xtl="1" ytl="2" xbr="3" ybr="4" rotation="inf")",
       "t.xml: image 'im.jpg' label '': non-finite box coordinates"},
      {R"(xtl="-inf" ytl="2" xbr="3" ybr="4")",
       "t.xml: image 'im.jpg' label '': non-finite box coordinates"},
  };
  for (const auto& c : cases)
    EXPECT_ERROR(fill("<box " + std::string(c.attrs) + "/>", CAR), ValueError, c.message);
}

TEST(FillShape, FirstBoxAndPolylineWinRingsAccumulate) {
  // The second box counts as extra without its "bad" corner ever being read, so no error is
  // raised. The second <polyline> has no points and is likewise only counted, and <ellipse> is
  // passed over with no issue. Rings accumulate, each clamped: (-5, 1) becomes (0, 1), (200, 2)
  // becomes (100, 2) and (3, 90) becomes (3, 80).
  Filled f = fill(R"(<box xtl="1" ytl="2" xbr="3" ybr="4"/>
                     <box xtl="bad"/>
                     <polygon points="0,0;10,0;10,10"/>
                     <polygon points="-5,1;200,2;3,90;4,4"/>
                     <polyline points="7,8"/>
                     <polyline/>
                     <ellipse cx="1"/>)",
                  CAR);
  EXPECT_EQ(f.inst.box, (Box{1, 2, 3, 4}));
  EXPECT_EQ(f.inst.polygon,
            (Rings{{{0, 0}, {10, 0}, {10, 10}}, {{0, 1}, {100, 2}, {3, 80}, {4, 4}}}));
  EXPECT_EQ(f.inst.polyline, (Points{{7, 8}}));
  EXPECT_FALSE(f.inst.keypoints);
  EXPECT_FALSE(f.inst.ignore);
  EXPECT_EQ(f.issues,
            (Issues{{"extra box in group ignored", 1}, {"extra polyline in group ignored", 1}}));
  // fill_shape returned false for all seven elements, including the extras and the ignored
  // ellipse.
  EXPECT_EQ(f.dropped, std::vector<bool>(7, false));

  // Blank points give a present but empty polyline, which the optional distinguishes from no
  // polyline at all.
  Filled empty_line = fill(R"(<polyline points=" "/>)", CAR);
  EXPECT_EQ(empty_line.inst.polyline, Points{});  // empty, not null
}

TEST(FillShape, ShortRingsAreDroppedBeforeAnyFiniteCheck) {
  // A ring is measured before its values are checked, so "nan,1;2,2" with two points is dropped
  // with an issue rather than raising. fill_shape returns true for each dropped ring.
  Filled f = fill(R"(<polygon points="nan,1;2,2"/><polygon points=""/>)", CAR);
  EXPECT_TRUE(f.inst.polygon.empty());
  EXPECT_EQ(f.dropped, (std::vector<bool>{true, true}));
  EXPECT_EQ(f.issues, (Issues{{"polygon ring with <3 points dropped", 2}}));

  // With three points the same NaN reaches the finite check and raises.
  EXPECT_ERROR(fill(R"(<polygon label="car" points="nan,1;2,2;3,3"/>)", CAR), ValueError,
               "t.xml: image 'im.jpg' label 'car': non-finite polygon ring coordinates");
  EXPECT_ERROR(fill(R"(<polyline label="lane" points="1,2;inf,2"/>)", CAR), ValueError,
               "t.xml: image 'im.jpg' label 'lane': non-finite polyline coordinates");
  EXPECT_ERROR(fill(R"(<polygon label="car"/>)", CAR), ValueError,
               "t.xml: image 'im.jpg' label 'car': <polygon> without points");
  // The malformed-point message quotes the piece that failed, not the whole attribute.
  EXPECT_ERROR(fill(R"(<polygon label="car" points="1,2;3"/>)", CAR), ValueError,
               "t.xml: image 'im.jpg' label 'car': malformed point '3'");
}

TEST(FillShape, PointsShapesGiveKeypointRows) {
  // Each point becomes a row (x, y, v), where v is 1 when occluded is "1" and 2 otherwise. x and y
  // are clamped, so 300 becomes 100 and -6 becomes 0.
  Filled occluded = fill(R"(<points points="1,2;300,4;5,-6" occluded="1"/>)", PERSON);
  EXPECT_EQ(occluded.inst.keypoints, (Keypoints{{1, 2, 1}, {100, 4, 1}, {5, 0, 1}}));
  EXPECT_TRUE(occluded.issues.empty());

  // occluded="true" is not "1", so these rows get v = 2. The second shape is counted as extra.
  Filled visible = fill(R"(<points points="1,2;3,4;5,6" occluded="true"/>
                           <points points="7,7;7,7;7,7"/>)",
                        PERSON);
  EXPECT_EQ(visible.inst.keypoints, (Keypoints{{1, 2, 2}, {3, 4, 2}, {5, 6, 2}}));
  EXPECT_EQ(visible.issues, (Issues{{"extra keypoint shape in group ignored", 1}}));

  const std::string mismatch = "<points> count != taxonomy K -> instance ignored";
  // The point count must equal the category's K: person has K 3 but gets 2 points, and car has K 0
  // but gets 1. Either way the instance is marked ignored and gets no keypoints.
  for (auto [shapes, cid] : {std::pair{R"(<points points="1,2;3,4"/>)", PERSON},
                             std::pair{R"(<points points="1,2"/>)", CAR}}) {
    Filled f = fill(shapes, cid);
    EXPECT_TRUE(f.inst.ignore) << shapes;
    EXPECT_FALSE(f.inst.keypoints) << shapes;
    EXPECT_EQ(f.issues, (Issues{{mismatch, 1}})) << shapes;
  }

  // A wrong count after a first keypoint set marks the instance ignored but
  // keeps the set; a later good shape neither clears the flag nor replaces it.
  Filled group = fill(R"(<points points="1,2;3,4;5,6"/><points points="1,1"/>
                         <points points="9,9;9,9;9,9"/>)",
                      PERSON);
  EXPECT_EQ(group.inst.keypoints, (Keypoints{{1, 2, 2}, {3, 4, 2}, {5, 6, 2}}));
  EXPECT_TRUE(group.inst.ignore);
  EXPECT_EQ(group.issues, (Issues{{mismatch, 1}, {"extra keypoint shape in group ignored", 1}}));

  // Finite check before the count test.
  EXPECT_ERROR(fill(R"(<points label="person" points="nan,2;3,4"/>)", PERSON), ValueError,
               "t.xml: image 'im.jpg' label 'person': non-finite points coordinates");
}

TEST(FillShape, SkeletonChildrenFillRowsByNormalisedName) {
  // Children are matched to taxonomy keypoints by label regardless of case and surrounding spaces,
  // so " LEFT EYE " fills row 1 and "Nose" fills row 0. Only the first pair is taken, so
  // "200,4;nan,nan" gives (100, 4, 2). An outside="1" child leaves its row at zero. The later
  // right_eye replaces the earlier one: (7, -8) clamps to (7, 0) with v 2. The skeleton's own
  // outside and occluded attributes, and the <attribute> child, change no row.
  Filled f = fill(R"(<skeleton label="person" outside="1" occluded="1">
      <points label="right_eye" points="5,6" occluded="1"/>
      <attribute name="score">0.9</attribute>
      <points label=" LEFT EYE " points="200,4;nan,nan"/>
      <points label="Nose" points="1,1" outside="1"/>
      <points label="right_eye" points="7,-8" outside="0" occluded="0"/>
    </skeleton>)",
                  PERSON);
  EXPECT_EQ(f.inst.keypoints, (Keypoints{{0, 0, 0}, {100, 4, 2}, {7, 0, 2}}));
  EXPECT_TRUE(f.issues.empty());
  EXPECT_FALSE(f.inst.ignore);

  // A second skeleton counts as an extra keypoint shape. Rows that no child names stay (0, 0, 0).
  Filled extra = fill(R"(<skeleton><points label="nose" points="1,1"/></skeleton>
                         <skeleton><points label="nose" points="2,2"/></skeleton>)",
                      PERSON);
  EXPECT_EQ(extra.inst.keypoints, (Keypoints{{1, 1, 2}, {0, 0, 0}, {0, 0, 0}}));
  EXPECT_EQ(extra.issues, (Issues{{"extra keypoint shape in group ignored", 1}}));

  // On a category without keypoints the skeleton marks the instance ignored before any child is
  // parsed, so the "broken" points raise nothing.
  Filled no_kpts = fill(R"(<skeleton><points label="x" points="broken"/></skeleton>)", CAR);
  EXPECT_TRUE(no_kpts.inst.ignore);
  EXPECT_FALSE(no_kpts.inst.keypoints);
  EXPECT_EQ(no_kpts.issues,
            (Issues{{"skeleton on category without taxonomy keypoints -> instance ignored", 1}}));
}

TEST(FillShape, UnknownSkeletonPointLabels) {
  const std::string_view skeleton = R"(<skeleton label="person">
      <points label="tail" points="1,1"/><points label="it's" points="broken"/>
      <points label="nose" points="3,3"/></skeleton>)";
  // In lenient mode unknown labels are skipped and counted before their points are read, so
  // "broken" raises nothing. The label with an apostrophe is shown in double quotes and the others
  // in single quotes.
  Filled lenient = fill(skeleton, PERSON, true);
  EXPECT_EQ(lenient.inst.keypoints, (Keypoints{{3, 3, 2}, {0, 0, 0}, {0, 0, 0}}));
  EXPECT_EQ(lenient.issues,
            (Issues{{"skeleton point label \"it's\" not in taxonomy -> skipped", 1},
                    {"skeleton point label 'tail' not in taxonomy -> skipped", 1}}));

  // In strict mode the first unknown label raises. The message has no image or label prefix and
  // lists the taxonomy keypoints as written.
  EXPECT_ERROR(fill(skeleton, PERSON), ValueError,
               "t.xml: skeleton point label 'tail' not in taxonomy keypoints "
               "['nose', 'Left Eye', 'right_eye']");
}

TEST(FillShape, SkeletonPointErrors) {
  // " ; " parses to no pairs, which gives "has no coordinates", while a missing attribute gives
  // "without points". An outside="1" child needs no points attribute at all, which the empty
  // message marks.
  const struct {
    std::string_view child;
    std::string_view message;
  } cases[] = {
      {R"(<points label="nose" points=" ; "/>)",
       "t.xml: image 'im.jpg' label 'person': skeleton point 'nose' has no coordinates"},
      {R"(<points label="nose"/>)",
       "t.xml: image 'im.jpg' label 'person': <points> without points"},
      {R"(<points label="nose" points="inf,1;2,2"/>)",
       "t.xml: image 'im.jpg' label 'person': non-finite skeleton point coordinates"},
      {R"(<points label="nose" points="1,1;2"/>)",
       "t.xml: image 'im.jpg' label 'person': malformed point '2'"},
      {R"(<points label="nose" outside="1"/>)", ""},  // outside: nothing is read
  };
  for (const auto& c : cases) {
    const std::string skeleton =
        "<skeleton label=\"person\">" + std::string(c.child) + "</skeleton>";
    if (c.message.empty()) {
      EXPECT_NO_THROW(fill(skeleton, PERSON));
    } else {
      EXPECT_ERROR(fill(skeleton, PERSON), ValueError, c.message);
    }
  }
}

}  // namespace
}  // namespace nemrak::data::parsers
