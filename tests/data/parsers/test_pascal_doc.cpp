/*
 * Checks the VOC reader: parse_voc_file turns one annotation XML into an ImageRecord, and
 * parse_voc reads every .xml file of a directory. Small string builders assemble documents from
 * fragments, each test writes them into a fresh directory with test::write_file, and then it
 * checks the record fields or the exact error text. The cases pin down how box coordinates are
 * shifted and clamped, how image ids and paths come from <filename>, when an object is ignored,
 * how unknown labels are handled under both label-space modes, and the order in which a directory
 * is read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data/parsers/image_names.hpp"
#include "expect_error.hpp"
#include "nemrak/data/parsers/pascal_doc.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/errors.hpp"
#include "parser_test_files.hpp"

namespace nemrak::data::parsers {
namespace {

// Car gets id 0 and dog id 1, with the alias Puppy; ignore_unknown selects the lenient label
// space.
Taxonomy voc_taxonomy(bool ignore_unknown = false) {
  return Taxonomy(
      Taxonomy::json::parse(
          R"({"categories": [{"name": "car"}, {"name": "dog", "aliases": ["Puppy"]}]})"),
      ignore_unknown);
}

// extra goes between <name> and <bndbox>, where tests put <difficult>, <truncated> or <pose>.
std::string object(std::string_view name, std::string_view corners, std::string_view extra = "") {
  return "<object><name>" + std::string(name) + "</name>" + std::string(extra) + "<bndbox>" +
         std::string(corners) + "</bndbox></object>";
}

// Takes integers only; cases that need decimals, signs or odd digit text pass the corner text
// directly.
std::string corners(int xmin, int ymin, int xmax, int ymax) {
  return "<xmin>" + std::to_string(xmin) + "</xmin><ymin>" + std::to_string(ymin) +
         "</ymin><xmax>" + std::to_string(xmax) + "</xmax><ymax>" + std::to_string(ymax) +
         "</ymax>";
}

// Defaults give a.jpg at 100x80; passing an empty filename or size leaves that element out, which
// the error tests rely on.
std::string voc(std::string_view objects, std::string_view filename = "<filename>a.jpg</filename>",
                std::string_view size = "<size><width>100</width><height>80</height></size>") {
  return "<annotation>" + std::string(filename) + std::string(size) + std::string(objects) +
         "</annotation>";
}

// The minima are shifted down by one and the maxima are not, then all are clamped to [0, size]. So
// corners (1,1,10,20) become {0,0,10,20}, and (50,30,10,20) becomes {49,29,10,20} without
// swapping. In the text case, " 10.5 " is trimmed to 9.5, "2e1" gives 20 - 1 = 19 and "+11" stays
// 11. The last case gives 007 -> 6 and 000000000000002 -> 1, and the underscore in 6_0 is read as
// a digit separator giving 60.
TEST(ParseVocFile, BoxesAreShiftedClampedAndNeverReordered) {
  const struct {
    std::string corners;
    Box box;
  } cases[] = {
      {corners(1, 1, 10, 20), {0, 0, 10, 20}},
      {corners(0, 0, 150, 90), {0, 0, 100, 80}},    // -1 clamps to 0; maxima to the size
      {corners(50, 30, 10, 20), {49, 29, 10, 20}},  // inverted stays inverted
      {"<xmin> 10.5 </xmin><ymin>2e1</ymin><xmax>+11</xmax><ymax>0.1</ymax>", {9.5f, 19, 11, 0.1f}},
      // Leading zeros, more digits than a double holds exactly in every case, underscores.
      {"<xmin>007</xmin><ymin>000000000000002</ymin><xmax>0000000000000050</xmax>"
       "<ymax>6_0</ymax>",
       {6, 1, 50, 60}},
  };
  std::string dir = test::fresh_dir("voc_boxes");
  Taxonomy tax = voc_taxonomy();
  for (const auto& c : cases) {
    std::string path = test::write_file(dir, "a.xml", voc(object("car", c.corners)));
    ImageRecord rec = parse_voc_file(path, tax, "/data/images");
    ASSERT_EQ(rec.instances.size(), 1u) << c.corners;
    EXPECT_EQ(rec.instances[0].box, c.box) << c.corners;
  }
}

TEST(ParseVocFile, BuildsTheRecord) {
  std::string dir = test::fresh_dir("voc_record");
  // " PUPPY " still resolves to dog (id 1) after trimming and case folding of the alias. Only the
  // first of two <filename> elements is used, and its backslash becomes '/' in the path.
  // <truncated> and <pose> have no effect on the record.
  std::string text =
      voc(object(" PUPPY ", corners(1, 1, 10, 20), "<difficult> 1 </difficult>") +
              object("car", corners(2, 2, 5, 5), "<truncated>1</truncated><pose>Left</pose>"),
          "<filename>sub\\a.jpg</filename><filename>ignored.jpg</filename>",
          "<size><width>640</width><height>480</height><depth>3</depth></size>");
  std::string path = test::write_file(dir, "a.xml", text);
  // A root ending in '/' still yields a single separator in the joined path.
  ImageRecord rec = parse_voc_file(path, voc_taxonomy(), "/data/images/");
  EXPECT_EQ(rec.image_path, "/data/images/sub/a.jpg");
  EXPECT_EQ(rec.image_id, "a");
  EXPECT_EQ(rec.width, 640);
  EXPECT_EQ(rec.height, 480);
  // VOC records never carry tags, with or without objects.
  EXPECT_FALSE(rec.tags.has_value());
  ASSERT_EQ(rec.instances.size(), 2u);
  EXPECT_EQ(rec.instances[0].category_id, 1);
  EXPECT_TRUE(rec.instances[0].ignore);
  EXPECT_EQ(rec.instances[1].category_id, 0);
  EXPECT_FALSE(rec.instances[1].ignore);
  for (const Instance& inst : rec.instances) {
    // VOC has no grouping, so every instance gets source_group 0.
    EXPECT_EQ(inst.source_group, 0);
    EXPECT_TRUE(inst.polygon.empty());
    EXPECT_FALSE(inst.polyline || inst.keypoints);
  }

  path = test::write_file(dir, "empty.xml", voc(""));
  rec = parse_voc_file(path, voc_taxonomy(), "images");
  EXPECT_TRUE(rec.instances.empty());
  EXPECT_FALSE(rec.tags.has_value());
  // A relative root is made absolute against the current working directory.
  EXPECT_EQ(rec.image_path, (std::filesystem::current_path() / "images/a.jpg").string());
}

// Cases show that only the final extension is removed ("a.tar.gz" -> "a.tar"), and that "./", "//"
// and ".." are folded in the path. Filename text is not trimmed, so " spaced.jpg " keeps its
// spaces and its id is " spaced".
TEST(ParseVocFile, ImageIdIsTheFileNameWithoutDirectoriesAndLastExtension) {
  const struct {
    std::string_view filename, id, path;
  } cases[] = {
      {"a.tar.gz", "a.tar", "/data/images/a.tar.gz"},
      {"d1/img.jpg", "img", "/data/images/d1/img.jpg"},
      {"d2\\img.jpg", "img", "/data/images/d2/img.jpg"},
      {"v1.2/frame", "frame", "/data/images/v1.2/frame"},
      {"./x//../y.png", "y", "/data/images/y.png"},
      {" spaced.jpg ", " spaced", "/data/images/ spaced.jpg "},
  };
  std::string dir = test::fresh_dir("voc_ids");
  for (const auto& c : cases) {
    std::string path = test::write_file(
        dir, "a.xml", voc("", "<filename>" + std::string(c.filename) + "</filename>"));
    ImageRecord rec = parse_voc_file(path, voc_taxonomy(), "/data/images");
    EXPECT_EQ(rec.image_id, c.id) << c.filename;
    EXPECT_EQ(rec.image_path, c.path) << c.filename;
  }
}

TEST(ImagePaths, JoinAsImagePathDoesForEveryRootAndName) {
  for (const char* root :
       {"/data/images", "/data/images/", "/", "//", "///x", "images", "", "../up"}) {
    detail::ImagePaths paths(root);
    for (const char* name : {"a.jpg", "sub/a.jpg", "sub//a.jpg", "/a.jpg", "./a.jpg", "x/../a.jpg",
                             "..", "/", "a/.", " s p ", "..a/b..", ".hidden"}) {
      // A detail::ImagePaths built once for a root must give the same result as detail::image_path
      // for every name, including empty and doubled roots, absolute names, "..", "/" and names
      // with spaces.
      EXPECT_EQ(paths.path_of(name), detail::image_path(root, name)) << root << " + " << name;
    }
  }
}

// Only the text 1, after trimming surrounding whitespace, marks an object ignored; "01", "true",
// an empty element and a missing element all leave it counted.
TEST(ParseVocFile, DifficultMarksIgnoreOnlyForOne) {
  const struct {
    std::string_view difficult;
    bool ignore;
  } cases[] = {{"<difficult>\t1 </difficult>", true},  {"<difficult>0</difficult>", false},
               {"<difficult>true</difficult>", false}, {"<difficult></difficult>", false},
               {"<difficult>01</difficult>", false},   {"", false}};
  std::string dir = test::fresh_dir("voc_difficult");
  for (const auto& c : cases) {
    std::string path =
        test::write_file(dir, "a.xml", voc(object("car", corners(1, 1, 5, 5), c.difficult)));
    EXPECT_EQ(parse_voc_file(path, voc_taxonomy(), "/r").instances.at(0).ignore, c.ignore)
        << c.difficult;
  }
}

// Among the cases, a name-only object fails on its missing <bndbox>, while an unknown or empty
// name fails on the label first. So the label is resolved before the box is read. 1e39 is over the
// float range, so it counts as non-finite even though a double holds it. In the width error the
// filename already shows '/' for its backslash.
TEST(ParseVocFile, HardErrors) {
  const struct {
    std::string xml;
    std::string_view message;  // {p} stands for the file's path
  } cases[] = {
      {"<annotations/>", "{p}: root tag 'annotations' is not a VOC 'annotation' file"},
      {voc("", ""), "{p}: missing <filename>"},
      {voc("", "<filename></filename>"), "{p}: missing <filename>"},
      {voc("", "<filename>a.jpg</filename>", "<size><width>10</width></size>"),
       "{p}: image 'a.jpg' has no height"},
      {voc("", "<filename>s\\a.jpg</filename>", "<size><width>0</width><height>5</height></size>"),
       "{p}: image 's/a.jpg' has invalid width '0' (expected a positive integer)"},
      {voc("<object><name>car</name></object>"), "{p}: <object> without <bndbox>"},
      {voc(object("car", "<xmin>1</xmin><ymin>1</ymin><xmax>2</xmax>")),
       "{p}: image 'a.jpg': <bndbox> has no <ymax>"},
      {voc(object("car", "<xmin>1</xmin><ymin>one</ymin><xmax>2</xmax><ymax>2</ymax>")),
       "{p}: image 'a.jpg': <bndbox> <ymin> 'one' is not a number"},
      {voc(object("car", "<xmin>1</xmin><ymin>1</ymin><xmax>inf</xmax><ymax>2</ymax>")),
       "{p}: image 'a.jpg' label 'car': non-finite bndbox coordinates"},
      {voc(object("car", "<xmin>1</xmin><ymin>1</ymin><xmax>1e39</xmax><ymax>2</ymax>")),
       "{p}: image 'a.jpg' label 'car': non-finite bndbox coordinates"},
      {voc("<object><name>cat</name></object>"),
       "unknown category label 'cat' ({p}); add it (or an alias) to taxonomy.yaml, or pass "
       "ignore_unknown"},
      {voc("<object></object>"),
       "unknown category label '' ({p}); add it (or an alias) to taxonomy.yaml, or pass "
       "ignore_unknown"},
      {"<annotation><a></annotation>", "{p}: mismatched tag: line 1, column 17"},
  };
  std::string dir = test::fresh_dir("voc_errors");
  std::string path = dir + "/a.xml";
  for (const auto& c : cases) {
    test::write_file(dir, "a.xml", c.xml);
    std::string expected(c.message);
    // Replaces every {p} with the file path before comparing messages.
    for (auto p = expected.find("{p}"); p != std::string::npos; p = expected.find("{p}")) {
      expected.replace(p, 3, path);
    }
    SCOPED_TRACE(c.xml);
    EXPECT_ERROR(parse_voc_file(path, voc_taxonomy(), "/data/images"), Error, expected);
  }
  test::write_file(dir, "a.xml", voc("<object><name>cat</name></object>"));
  // The unknown-label failure is the specific UnknownLabelError type, not only the Error base
  // checked above.
  EXPECT_THROW(parse_voc_file(path, voc_taxonomy(), "/r"), UnknownLabelError);
}

TEST(ParseVocFile, LenientLabelSpaceSkipsUnknownObjectsUnread) {
  std::string dir = test::fresh_dir("voc_lenient");
  std::string path = test::write_file(
      dir, "a.xml",
      voc("<object><name>cat</name></object><object/>" + object("dog", corners(2, 2, 4, 4))));
  Taxonomy tax = voc_taxonomy(true);
  ImageRecord rec = parse_voc_file(path, tax, "/r");
  ASSERT_EQ(rec.instances.size(), 1u);
  EXPECT_EQ(rec.instances[0].category_id, 1);
  // Unknown names are counted in the taxonomy under "category:<label>", with the empty name
  // counted as "category:".
  EXPECT_EQ(tax.unknown_counts(),
            (std::map<std::string, std::int64_t>{{"category:", 1}, {"category:cat", 1}}));
}

TEST(ParseVoc, ReadsXmlEntriesInCodePointOrder) {
  std::string dir = test::fresh_dir("voc_dir");
  // Sorted by code point: '.' (0x2E) before 'A' (0x41) before 'a' (0x61), so the hidden file comes
  // first and case is not folded.
  for (std::string name : {"b", "a", "A", ".hidden"}) {
    test::write_file(dir, name + ".xml", voc("", "<filename>" + name + ".jpg</filename>"));
  }
  // Upper-case .XML, other extensions and files in subdirectories are not read, so their contents
  // never matter.
  test::write_file(dir, "notes.XML", "not read");
  test::write_file(dir, "readme.txt", "not read");
  test::write_file(dir, "sub/c.xml", "not read");
  std::vector<std::string> ids;
  for (const ImageRecord& rec : parse_voc(dir, voc_taxonomy(), "/r")) ids.push_back(rec.image_id);
  EXPECT_EQ(ids, (std::vector<std::string>{".hidden", "A", "a", "b"}));

  test::write_file(dir, "c.xml", "<annotation>");
  // One malformed file makes the whole directory read fail with ValueError.
  EXPECT_THROW(parse_voc(dir, voc_taxonomy(), "/r"), ValueError);  // first failure fails all
}

TEST(ParseVoc, NoXmlFilesFound) {
  std::string dir = test::fresh_dir("voc_none");
  test::write_file(dir, "notes.XML", "<annotation/>");
  // A directory with no lower-case .xml file and a directory that does not exist give the same
  // OSError text.
  for (const std::string& d : {dir, dir + "/missing"}) {
    EXPECT_ERROR(parse_voc(d, voc_taxonomy(), "/r"), OSError, d + ": no .xml files found");
  }
}

}  // namespace
}  // namespace nemrak::data::parsers
