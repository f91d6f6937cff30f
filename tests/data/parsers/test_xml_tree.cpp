/*
 * Tests XmlDocument and XmlElement against golden cases recorded from ElementTree. An accepted
 * document must give the same root tag, text and attribute "x", and a refused one must fail with a
 * ValueError that starts with the file name. Further tests check line and column positions in
 * errors, agreement across every way of loading, that declared entities are never expanded, very
 * deep nesting, path lookup with find and findtext, and file-system errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../golden/xml_tree_values.hpp"
#include "expect_error.hpp"
#include "nemrak/data/parsers/xml_tree.hpp"
#include "nemrak/utils/errors.hpp"
#include "parser_test_files.hpp"

namespace nemrak::data::parsers {
namespace {

TEST(XmlTree, ReadsAsElementTreeDoes) {
  // For each accepted golden case the presence and value of both the root text and attribute "x"
  // are compared. For a refused case only the file-name prefix is checked here, and exact messages
  // are checked in RefusesWhatElementTreeRefusesOnEveryPath.
  for (const golden::XmlCase& c : golden::XML_CASES) {
    SCOPED_TRACE(std::string(c.xml));
    if (!c.ok) {
      EXPECT_ERROR_STARTS(XmlDocument::parse(c.xml, "doc.xml"), ValueError, "doc.xml: ");
      continue;
    }
    XmlDocument doc = XmlDocument::parse(c.xml, "doc.xml");
    XmlElement root = doc.root();
    EXPECT_EQ(root.tag(), c.tag);
    std::optional<std::string> text = root.text();
    EXPECT_EQ(text.has_value(), c.has_text);
    EXPECT_EQ(text.value_or(""), c.text);
    std::optional<std::string_view> x = root.get("x");
    EXPECT_EQ(x.has_value(), c.has_x);
    EXPECT_EQ(x.value_or(""), c.x);
  }
}

TEST(XmlTree, ErrorsNameThePlace) {
  // Lines count from 1 and columns from 0. In the duplicate case "<b x="1" x="2"/>", the second x
  // sits at column 9. In "<d x='&bad;'/>", column 6 is the '&'. Each bad-character case names the
  // column of the first offending byte.
  const struct {
    std::string_view xml;
    std::string_view message;
  } cases[] = {
      {"<a>\n<b>&foo;</b></a>", "doc.xml: undefined entity &foo;: line 2, column 3"},
      {"<a>\n<b x=\"1\" x=\"2\"/></a>", "doc.xml: duplicate attribute: line 2, column 9"},
      {"<a/>\n<b/>", "doc.xml: junk after document element: line 2, column 0"},
      {"", "doc.xml: no element found: line 1, column 0"},
      {"<a><b><c/></b>\n<d x='&bad;'/></a>", "doc.xml: undefined entity &bad;: line 2, column 6"},
      // Characters: the first bad one is named, '<' in a value wherever it stands.
      {"<a x='ok\x01'/>", "doc.xml: not well-formed (invalid token): line 1, column 8"},
      {"<a x='\x01<'/>", "doc.xml: not well-formed (invalid token): line 1, column 6"},
      {"<a>ok\xC0\x80</a>", "doc.xml: not well-formed (invalid token): line 1, column 5"},
      {"<a>\xED\xA0\x80</a>", "doc.xml: not well-formed (invalid token): line 1, column 3"},
      {"<a>\xEF\xBF\xBE</a>", "doc.xml: not well-formed (invalid token): line 1, column 3"},
      {"<a>\xF0\x9F\x98</a>", "doc.xml: not well-formed (invalid token): line 1, column 3"},
      {"<a>\x01]]></a>", "doc.xml: not well-formed (invalid token): line 1, column 3"},
      {"<a \xC3\xA9='1' x\xFF='2'/>",
       "doc.xml: not well-formed (invalid token): line 1, column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_ERROR(XmlDocument::parse(c.xml, "doc.xml"), ValueError, c.message);
  }
  // Many attributes: the repeated one is still the one reported.
  std::string many = "<a";
  // Forty distinct attributes come first. The first repeat is k7, so its second occurrence is
  // reported even though k8 repeats too, at the column just past the space found by rfind.
  for (int i = 0; i < 40; ++i) many += " k" + std::to_string(i) + "=''";
  many += " k7='' k8=''/>";
  EXPECT_ERROR(
      XmlDocument::parse(many, "doc.xml"), ValueError,
      "doc.xml: duplicate attribute: line 1, column " + std::to_string(many.rfind(" k7") + 1));
}

// Malformed documents that pugixml accepts or places otherwise fail on every
// path with ElementTree's message: parsed from memory, from a file, markup only
// (declaration first, markup last), and by the reader that reuses its buffer
// (and leaves out the walk over a plain document's tree).
TEST(XmlTree, RefusesWhatElementTreeRefusesOnEveryPath) {
  // Each golden error is written to its own numbered file, so the path becomes the message prefix.
  // One reader is reused across all the files.
  const std::string dir = test::fresh_dir("xml_tree_refused");
  XmlFileReader reader;
  int n = 0;
  for (const golden::XmlErrorCase& c : golden::XML_ERRORS) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.xml)));
    const std::string path = test::write_file(dir, std::to_string(n++) + ".xml", c.xml);
    const std::string message = path + ": " + std::string(c.message);
    EXPECT_ERROR(XmlDocument::parse(c.xml, path), ValueError, message);
    EXPECT_ERROR(XmlDocument::load_file(path), ValueError, message);
    EXPECT_ERROR(XmlDocument::load_file_markup(path), ValueError, message);
    EXPECT_ERROR(reader.load_file(path), ValueError, message);
  }
}

TEST(XmlTree, NeverExpandsDeclaredEntities) {
  // ElementTree would expand an internal entity; no entity beyond the
  // predefined ones is ever expanded here.
  EXPECT_ERROR(XmlDocument::parse("<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>", "doc.xml"),
               ValueError, "doc.xml: undefined entity &e;: line 1, column 36");
  // An external SYSTEM entity is likewise reported as undefined instead of being read. Only the
  // start of the message is compared.
  EXPECT_ERROR_STARTS(
      XmlDocument::parse("<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
                         "doc.xml"),
      ValueError, "doc.xml: undefined entity &e;");
}

TEST(XmlTree, DeepNestingNeedsNoStack) {
  // The document is 200000 levels deep with an entity at the bottom. The test checks only that
  // parsing returns and that the root is found.
  constexpr int DEPTH = 200000;
  std::string xml;
  for (int i = 0; i < DEPTH; ++i) xml += "<a>";
  xml += "&amp;";
  for (int i = 0; i < DEPTH; ++i) xml += "</a>";
  XmlDocument doc = XmlDocument::parse(xml, "doc.xml");
  EXPECT_EQ(doc.root().tag(), "a");
}

TEST(XmlTree, FindFollowsElementTreePaths) {
  // A path is followed one step at a time over direct children, trying each match of a step in
  // turn. That is why "size/height" is found under the second <size>. Text is returned untrimmed.
  // children() skips text and comment nodes, and a childless element's range is empty.
  XmlDocument doc = XmlDocument::parse(
      "<r>t<size><width>5</width></size><!--c--><size><height> 3 </height></size><e/></r>",
      "doc.xml");
  XmlElement root = doc.root();
  EXPECT_EQ(root.findtext("size/width"), "5");
  EXPECT_EQ(root.findtext("size/height"), " 3 ");   // found in the second <size>
  EXPECT_EQ(root.findtext("e"), "");                // present without text
  EXPECT_EQ(root.findtext("width"), std::nullopt);  // only direct children match a step
  EXPECT_FALSE(root.find("size/depth"));

  std::vector<std::string_view> tags;
  for (const XmlElement& el : root.children()) tags.push_back(el.tag());
  EXPECT_EQ(tags, (std::vector<std::string_view>{"size", "size", "e"}));
  EXPECT_TRUE(root.find("e").children().begin() == root.find("e").children().end());
}

TEST(XmlTree, LoadFileReportsFileSystemErrors) {
  std::string dir = test::fresh_dir("xml_tree");
  std::string missing = dir + "/missing.xml";
  // A missing file gives an errno-style OSError quoting the path. A directory also fails with
  // OSError, and a readable file loads.
  EXPECT_ERROR(XmlDocument::load_file(missing), OSError,
               "[Errno 2] No such file or directory: '" + missing + "'");
  EXPECT_THROW(XmlDocument::load_file(dir), OSError);
  std::string path = test::write_file(dir, "ok.xml", "<a k='v'/>");
  EXPECT_EQ(XmlDocument::load_file(path).root().get("k"), "v");
}

}  // namespace
}  // namespace nemrak::data::parsers
