/*
 * Checks parse_vexa, which reads a VEXA 1.1 images XML export into one ImageRecord per <image>, in
 * document order. A fixture writes each document to the same ann.xml in a fresh directory, parses
 * it against a small taxonomy, and captures warnings so tests can assert the exact counted
 * messages. The cases cover the root and track checks, ids and paths derived from image names,
 * tags, how group_id merges shapes into instances, lenient label handling, and how degenerate
 * shapes are dropped and reported. They also check that hard errors abort without emitting any
 * counted warning.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect_error.hpp"
#include "nemrak/data/parsers/vexa_xml.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/warn.hpp"
#include "parser_test_files.hpp"

namespace nemrak::data::parsers {
namespace {

// A is category 0, B is 1 and person is 2, with the single keypoint nose; tag night is 0 and rain
// is 1, with the alias wet.
Taxonomy doc_taxonomy(bool ignore_unknown = false) {
  return Taxonomy(Taxonomy::json::parse(R"({
      "categories": [{"name": "A"}, {"name": "B"}, {"name": "person", "keypoints": ["nose"]}],
      "tags": [{"name": "night"}, {"name": "rain", "aliases": ["wet"]}]})"),
                  ignore_unknown);
}

// A box from (1,1) to (5,5); unlike VOC corners, VEXA coordinates are kept unshifted, as
// {1,1,5,5}.
const std::string BOX = R"(xtl="1" ytl="1" xbr="5" ybr="5")";

// Every image built here has id 0 and size 100x80, so tests differ only in the shapes and the
// name.
std::string image(std::string_view body, std::string_view name = "im.jpg") {
  return "<image id=\"0\" name=\"" + std::string(name) + "\" width=\"100\" height=\"80\">" +
         std::string(body) + "</image>";
}

// Includes an empty <meta><task><labels/> block, which the parser has to get past.
std::string doc(std::string_view images) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<annotations><version>1.1</version>"
         "<meta><task><labels/></task></meta>" +
         std::string(images) + "</annotations>";
}

class ParseVexa : public ::testing::Test {
 protected:
  // A fresh taxonomy is made for every call, so unknown-label counts never carry over between
  // parses.
  std::vector<ImageRecord> parse(const std::string& xml, bool ignore_unknown = false) {
    test::write_file(dir_, "ann.xml", xml);
    return parse_vexa(path_, doc_taxonomy(ignore_unknown), "/data/images");
  }
  std::string dir_ = test::fresh_dir("vexa");
  // Declared after dir_ because members are initialized in declaration order and this one reads
  // dir_.
  std::string path_ = dir_ + "/ann.xml";
  // Lives as long as the fixture, so it gathers warnings from every parse call in one test.
  WarningCapture warnings_;
};

TEST_F(ParseVexa, RootAndTrackChecks) {
  EXPECT_ERROR(parse("<annotation/>"), Error,
               path_ + ": root tag 'annotation' is not a VEXA 1.1 'annotations' file");
  EXPECT_ERROR(
      parse("<annotations><track id=\"0\"/></annotations>"), Error,
      path_ +
          ": this is a VEXA VIDEO export (track-based). Nemrak needs the 'VEXA for images "
          "1.1' format \u2014 re-export the task with images, or convert tracks to per-frame "
          "shapes first.");
  // <track> beside an <image> is accepted and contributes nothing; only a file of tracks alone is
  // refused.
  EXPECT_EQ(parse(doc("<track id=\"0\"><box/></track>" + image(""))).size(), 1u);
  EXPECT_TRUE(parse("<annotations><version>1.1</version></annotations>").empty());
  EXPECT_EQ(warnings_.count(), 0u);
}

// Unlike VOC, the id keeps the directories and drops only the last extension, and it keeps "//"
// and "./" as written while the path folds them. A ".." name resolves above the root.
TEST_F(ParseVexa, ImageNamesGivePathsAndIds) {
  const struct {
    std::string_view name, id, path;
  } cases[] = {
      {"sub\\dir\\img.left.jpg", "sub/dir/img.left", "/data/images/sub/dir/img.left.jpg"},
      {"noext", "noext", "/data/images/noext"},
      {"v1.2/frame001", "v1.2/frame001", "/data/images/v1.2/frame001"},  // dot only in a directory
      {"run.a/img", "run.a/img", "/data/images/run.a/img"},
      {"a//b/./c.png", "a//b/./c", "/data/images/a/b/c.png"},
      {"../../etc/x.jpg", "../../etc/x", "/etc/x.jpg"},  // left for the dataset to refuse
      // Leading dots of the last component start no extension, as in Python's splitext.
      {".hidden", ".hidden", "/data/images/.hidden"},
      {"sub/.hidden", "sub/.hidden", "/data/images/sub/.hidden"},
      {"sub/..x", "sub/..x", "/data/images/sub/..x"},
      {".a.png", ".a", "/data/images/.a.png"},
      {"a.", "a", "/data/images/a."},
  };
  for (const auto& c : cases) {
    std::vector<ImageRecord> recs = parse(doc(image("", c.name)));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].image_id, c.id) << c.name;
    EXPECT_EQ(recs[0].image_path, c.path) << c.name;
  }
  // A name of many components: every one is joined, each once.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "d/";
  std::vector<ImageRecord> recs = parse(doc(image("", deep + "x.jpg")));
  EXPECT_EQ(recs.at(0).image_path, "/data/images/" + deep + "x.jpg");
}

TEST_F(ParseVexa, RecordsInDocumentOrderWithTags) {
  std::vector<ImageRecord> recs = parse(
      doc(image(R"(<tag label=" WET "/><tag label="rain"><attribute name="score">1</attribute></tag>
               <box label="a" )" +
                BOX + R"(/><mask label="A" rle="1"/><polygon label="b" points="1,1;2,2;3,1"/>)") +
          image("") + "<image name=\"im.jpg\" width=\"640\" height=\"480\"/>"));
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].tags, (std::vector<float>{0, 1}));
  ASSERT_EQ(recs[0].instances.size(), 2u);
  EXPECT_EQ(recs[0].instances[0].category_id, 0);
  EXPECT_EQ(recs[0].instances[0].box, (Box{1, 1, 5, 5}));
  EXPECT_EQ(recs[0].instances[1].category_id, 1);
  EXPECT_EQ(recs[0].instances[1].polygon.size(), 1u);
  EXPECT_TRUE(recs[1].instances.empty());
  // An image with no <tag> still gets a full vector of zeros.
  EXPECT_EQ(recs[1].tags, (std::vector<float>{0, 0}));
  EXPECT_EQ(recs[2].image_id, recs[1].image_id);  // ids are not made unique
  EXPECT_EQ(recs[2].width, 640);
  EXPECT_EQ(recs[2].height, 480);
  EXPECT_EQ(warnings_.count(), 0u);
}

TEST_F(ParseVexa, GroupsMergeAtTheirFirstShape) {
  // Group ids are trimmed and read as integers, so "07" joins group 7 and " 3 " joins group 3.
  // "0", negative, empty and missing ids all mean no group, while " " is rejected. A second
  // polyline in a group is dropped with one warning.
  std::vector<ImageRecord> recs = parse(doc(image(R"(<box label="B" group_id="0" )" + BOX + R"(/>
               <polygon label="A" group_id="7" points="0,0;4,0;4,4"/>
               <box label="B" group_id="-2" )" + BOX +
                                                  R"(/>
               <box label="B" group_id="07" )" + BOX +
                                                  R"(/>
               <polyline label="B" group_id=" 3 " points="1,1"/>
               <polyline label="A" group_id="3" points="2,2"/>
               <box label="B" group_id="" )" + BOX +
                                                  R"(/>
               <box label="B" )" + BOX + "/>") +
                                            image(R"(<box label="A" group_id="7" )" + BOX + "/>")));
  ASSERT_EQ(recs.size(), 2u);
  const std::vector<Instance>& insts = recs[0].instances;
  ASSERT_EQ(insts.size(), 6u);
  EXPECT_EQ(insts[0].source_group, 0);
  // This instance merges a polygon labelled A with a box labelled B from group "07", and takes A's
  // category.
  EXPECT_EQ(insts[1].category_id, 0);  // the group keeps its first shape's category
  EXPECT_EQ(insts[1].source_group, 7);
  EXPECT_EQ(insts[1].polygon.size(), 1u);
  EXPECT_EQ(insts[1].box, (Box{1, 1, 5, 5}));
  EXPECT_EQ(insts[2].source_group, 0);
  EXPECT_EQ(insts[3].source_group, 3);
  EXPECT_EQ(insts[3].category_id, 1);
  EXPECT_EQ(insts[3].polyline, (Points{{1, 1}}));
  EXPECT_EQ(insts[4].source_group, 0);
  EXPECT_EQ(insts[5].source_group, 0);
  ASSERT_EQ(recs[1].instances.size(), 1u);  // group ids are per image
  EXPECT_EQ(recs[1].instances[0].source_group, 7);
  EXPECT_EQ(warnings_.texts(),
            std::vector<std::string>{path_ + ": extra polyline in group ignored (x1)"});

  for (std::string_view bad : {"x", " ", "1.5"}) {
    EXPECT_ERROR(
        parse(doc(image("<box label=\"A\" group_id=\"" + std::string(bad) + "\" " + BOX + "/>"))),
        Error, path_ + ": image 'im.jpg': group_id '" + std::string(bad) + "' is not an integer");
  }
}

TEST_F(ParseVexa, LenientLabelSpaceSkipsUnknownShapesAndTags) {
  std::vector<ImageRecord> recs =
      parse(doc(image(R"(<tag label="fog"/><box label="zebra" group_id="4" )" + BOX + R"(/>
                   <box label="A" )" +
                      BOX + R"(/>
                   <polygon label="B" group_id="4" points="0,0;4,0;4,4"/>
                   <box label="zebra" group_id="5" )" +
                      BOX + "/>")),
            true);
  ASSERT_EQ(recs[0].instances.size(), 2u);
  EXPECT_EQ(recs[0].tags, (std::vector<float>{0, 0}));
  EXPECT_EQ(recs[0].instances[1].category_id, 1);
  EXPECT_EQ(recs[0].instances[1].source_group, 4);
  EXPECT_FALSE(recs[0].instances[1].box);
  EXPECT_EQ(warnings_.count(), 0u);
}

TEST_F(ParseVexa, InstancesThatLoseTheirOnlyRingAreRemoved) {
  // The first image's two-point ring is dropped, leaving its instance with nothing, so the
  // instance goes too. In group 2 the box survives the lost ring. A's taxonomy has no keypoints,
  // so one point mismatches and that instance is ignored but kept. The one-point B polygon
  // vanishes, and the rotated box becomes axis-aligned.
  std::vector<ImageRecord> recs = parse(doc(
      image(R"(<polygon label="A" points="1,1;2,2"/>)") +
      image(R"(<polygon label="A" group_id="2" points="1,1;2,2"/><box label="B" group_id="2" )" +
            BOX + R"(/>
               <points label="A" points="1,1"/>
               <polygon label="B" points="1,1"/>
               <box label="A" rotation="10" )" +
            BOX + "/>")));
  EXPECT_TRUE(recs[0].instances.empty());
  ASSERT_EQ(recs[1].instances.size(), 3u);
  EXPECT_EQ(recs[1].instances[0].box, (Box{1, 1, 5, 5}));
  EXPECT_TRUE(recs[1].instances[1].ignore);  // no geometry, but lost no ring: kept
  EXPECT_FALSE(recs[1].instances[1].keypoints);
  EXPECT_TRUE(recs[1].instances[2].box);
  // Each message appears once with its count, in the order shown, which is not the order in which
  // the issues occur.
  EXPECT_EQ(
      warnings_.texts(),
      (std::vector<std::string>{path_ + ": <points> count != taxonomy K -> instance ignored (x1)",
                                path_ + ": instance with no remaining geometry dropped (x2)",
                                path_ + ": polygon ring with <3 points dropped (x3)",
                                path_ + ": rotated box converted to AABB (x1)"}));
}

TEST_F(ParseVexa, HardErrorsReportNoCountedIssues) {
  // Each case is preceded by four images whose rings would be dropped with warnings; the zero
  // count afterwards shows a failed parse reports none of them.
  const std::string lossy = image(R"(<polygon label="A" points="1,1"/>)");
  const struct {
    std::string body;
    std::string message;  // after "{xml_path}: "
  } cases[] = {
      {"<image width=\"1\" height=\"1\"/>", "<image> without name"},
      {"<image name=\"a\\b.jpg\" height=\"5\"/>", "image 'a/b.jpg' has no width"},
      {image("<box " + BOX + "/>"), "image 'im.jpg': <box> without label"},
      {image("<tag/>"), "image 'im.jpg': <tag> without label"},
      {image("<box label=\"A\" xtl=\"nan\" ytl=\"1\" xbr=\"2\" ybr=\"2\"/>"),
       "image 'im.jpg' label 'A': non-finite box coordinates"},
  };
  for (const auto& c : cases) {
    EXPECT_ERROR(parse(doc(lossy + lossy + lossy + lossy + c.body)), Error,
                 path_ + ": " + c.message);
  }
  EXPECT_EQ(warnings_.count(), 0u);

  // The message names the image as s/x.jpg, with its backslash already converted.
  EXPECT_ERROR(parse(doc(image("<box label=\"zebra\" " + BOX + "/>", "s\\x.jpg"))),
               data::UnknownLabelError,
               "unknown category label 'zebra' (" + path_ +
                   " image s/x.jpg); add it (or an alias) to taxonomy.yaml, or pass "
                   "ignore_unknown");
  EXPECT_THROW(parse(doc(image("<tag label=\"fog\"/>"))), UnknownLabelError);
  // Content after the closing root element fails the whole parse as ValueError.
  EXPECT_THROW(parse(doc(image("")) + "<extra/>"), ValueError);
  EXPECT_EQ(warnings_.count(), 0u);
}

}  // namespace
}  // namespace nemrak::data::parsers
