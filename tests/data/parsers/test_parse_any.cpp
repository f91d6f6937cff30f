/*
 * Tests parse_any, which picks a reader for a path: a VOC directory, a .json file, or an .xml file
 * whose root element names VEXA 'annotations' or VOC 'annotation'. The records it returns are
 * compared with a direct call to the matching reader. Other cases check that the root search skips
 * encodings, prologs, comments, processing instructions and internal DTD subsets, and check the
 * errors for malformed XML, unknown roots, other extensions, missing files and pipes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "data/parsers/parser_test_files.hpp"
#include "expect_error.hpp"
#include "nemrak/data/parsers/parse_any.hpp"
#include "nemrak/data/parsers/pascal_doc.hpp"
#include "nemrak/data/parsers/vexa_xml.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::data::parsers {
namespace {

const std::string FIXTURES = std::string(NEMRAK_FIXTURES) + "/sources";

// The taxonomy has a single tag, "night", so a tagged image gets a one-value tag vector.
Taxonomy test_taxonomy() {
  return Taxonomy(Taxonomy::json::parse(R"({
      "categories": [{"name": "car", "aliases": ["automobile"]},
                     {"name": "person", "keypoints": ["nose", "left_eye", "right_eye"]}],
      "tags": [{"name": "night"}]})"));
}

// The records' fields as text, to compare two readings of one file.
std::string records_text(const std::vector<ImageRecord>& records) {
  // The text covers path, size, id, whether tags exist, and each instance's category and box;
  // polygons and keypoints are not compared. A missing box prints as the default Box.
  std::string out;
  for (const ImageRecord& r : records) {
    out += r.image_path + " " + std::to_string(r.width) + "x" + std::to_string(r.height) + " " +
           r.image_id + (r.tags ? " tags" : "") + "\n";
    for (const Instance& inst : r.instances) {
      out += "  " + std::to_string(inst.category_id);
      for (float v : inst.box.value_or(Box{})) out += " " + std::to_string(v);
      out += "\n";
    }
  }
  return out;
}

// `ascii` in UTF-16 (little-endian) after a byte order mark.
std::string utf16_text(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  // Each ASCII char becomes two bytes, the char and then a zero, so only ASCII input gives valid
  // UTF-16.
  for (char c : ascii) out += {c, '\0'};
  return out;
}

const std::string VEXA_DOC =
    "<annotations><image name='a.jpg' width='8' height='6'>"
    "<box label='car' xtl='1' ytl='2' xbr='3' ybr='4'/></image></annotations>";
const std::string VOC_DOC =
    "<annotation><filename>b.png</filename><size><width>8</width><height>6</height></size>"
    "<object><name>person</name><bndbox><xmin>2</xmin><ymin>2</ymin><xmax>5</xmax><ymax>6</ymax>"
    "</bndbox></object></annotation>";

// An ".xml" file reaches the reader that reads it, whatever stands before its root.
TEST(ParseAny, RoutesXmlByTheRootItsReaderFinds) {
  const Taxonomy tax = test_taxonomy();
  const std::string dir = test::fresh_dir("parse_any_roots");
  // Several prologs hide a '>' or ']' that a naive scan would take as the end of a declaration:
  // inside a processing instruction, a comment, or an entity value.
  const struct {
    const char* name;
    std::string text;
    bool vexa;  // else per-image VOC
  } cases[] = {
      {"vexa16.xml", utf16_text("<?xml version='1.0' encoding='UTF-16'?>\n" + VEXA_DOC), true},
      {"voc16.xml", utf16_text("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + VOC_DOC), false},
      {"pi.xml", "<!DOCTYPE annotations [<?pi ]>?>]>" + VEXA_DOC, true},
      {"prolog.xml", "\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- a <b> -->\r\n" + VOC_DOC, false},
      {"subset.xml", "<!DOCTYPE a [<!ENTITY x '>'> <!-- ] > --> <!ELEMENT a ANY>]>\n" + VEXA_DOC,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test::write_file(dir, c.name, c.text);
    // The expected records come from calling the matching reader directly on the same file.
    const std::vector<ImageRecord> expected =
        c.vexa ? parse_vexa(path, tax, "/img")
               : std::vector<ImageRecord>{parse_voc_file(path, tax, "/img")};
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(expected[0].instances.size(), 1u);
    EXPECT_EQ(records_text(parse_any(path, tax, "/img")), records_text(expected));
  }
}

// A malformed file named for a reader fails with that reader's error; any other
// is an unsupported path named by its first element.
TEST(ParseAny, RefusesMalformedXmlAsItsReaderDoes) {
  const Taxonomy tax = test_taxonomy();
  const std::string dir = test::fresh_dir("parse_any_malformed");
  // The first three roots name a reader, so that reader's XML error and position come through. The
  // last two name roots no reader takes; in "<y\t/>" the name ends at the tab.
  const std::pair<std::string, std::string> cases[] = {
      {"<annotations><!-- a -- b --></annotations>",
       "not well-formed (invalid token): line 1, column 22"},
      {"<?xml version='1.0' foo='1'?>" + VOC_DOC,
       "XML declaration not well-formed: line 1, column 20"},
      {VEXA_DOC + "x", "junk after document element: line 1, column 126"},
      {"<dataset><!-- -- --></dataset>",
       "unsupported annotation path (XML root element 'dataset')"},
      {"<?pi some?><y\t/>", "unsupported annotation path (XML root element 'y')"},
  };
  int n = 0;
  for (const auto& [text, message] : cases) {
    const std::string path = test::write_file(dir, std::to_string(n++) + ".xml", text);
    EXPECT_ERROR(parse_any(path, tax, "/img"), ValueError, path + ": " + message);
  }
}

TEST(ParseAny, RoutesByPathAndRoot) {
  const Taxonomy tax = test_taxonomy();
  // A directory is read as per-image VOC files, and the second record is b.
  const auto voc_dir = parse_any(FIXTURES + "/voc", tax, "/img");
  ASSERT_EQ(voc_dir.size(), 2u);
  EXPECT_EQ(voc_dir[1].image_id, "b");

  const auto voc_file = parse_any(FIXTURES + "/voc_file.xml", tax, "/img");
  ASSERT_EQ(voc_file.size(), 1u);
  EXPECT_EQ(voc_file[0].image_path, "/img/single.png");
  EXPECT_EQ(voc_file[0].tags, std::nullopt);

  const auto vexa = parse_any(FIXTURES + "/vexa.xml", tax, "/img");
  ASSERT_EQ(vexa.size(), 2u);
  EXPECT_EQ(vexa[0].tags, std::vector<float>{1});

  EXPECT_EQ(parse_any(FIXTURES + "/coco.json", tax, "/img").size(), 2u);
  // A file of this kind gives no records rather than an error.
  EXPECT_TRUE(parse_any(FIXTURES + "/empty.xml", tax, "/img").empty());
}

TEST(ParseAny, ReadsPastALongProlog) {
  const std::string dir = test::fresh_dir("parse_any_prolog");
  const std::string path = test::write_file(
      dir, "long.xml",
      "<!--" + std::string(20000, 'x') + "--><annotations><version>1.1</version></annotations>");
  EXPECT_TRUE(parse_any(path, test_taxonomy(), "/img").empty());
}

TEST(ParseAny, RefusesOtherPaths) {
  const Taxonomy tax = test_taxonomy();
  const std::string dir = test::fresh_dir("parse_any_refused");
  const std::pair<std::string, std::string> cases[] = {
      {FIXTURES + "/notes.txt", "unsupported annotation path"},
      {FIXTURES + "/strange.xml", "unsupported annotation path (XML root element 'dataset')"},
      {test::write_file(dir, "prose.xml", "just prose"),
       "unsupported annotation path (no XML root element)"},
      {test::write_file(dir, "blank.xml", ""), "unsupported annotation path (no XML root element)"},
      {FIXTURES + "/vexa.XML", "unsupported annotation path"},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_ERROR(parse_any(path, tax, "/img"), ValueError, path + ": " + message);
  }
  // Missing files raise OSError rather than ValueError for both extensions.
  EXPECT_THROW(parse_any(FIXTURES + "/missing.xml", tax, "/img"), OSError);
  EXPECT_THROW(parse_any(FIXTURES + "/missing.json", tax, "/img"), OSError);
  // A pipe never ends: refused before anything is read from it.
  for (const char* name : {"pipe.xml", "pipe.json"}) {
    const std::string pipe = dir + "/" + name;
    // mkfifo creates a named pipe that only its owner can read and write. It must succeed before
    // the check is tried.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Both extensions get the regular-file check, and the message names the pipe's path.
    EXPECT_ERROR(parse_any(pipe, tax, "/img"), OSError, pipe + ": not a regular file");
  }
}

}  // namespace
}  // namespace nemrak::data::parsers
