/*
 * Checks that XmlFileReader, one object reused across many files, reads each file exactly as
 * XmlDocument::load_file does, and that XmlElement's child and next_sibling agree with find.
 * reading_of runs a load and reduces it to a comparable Reading: the error text, or the root's
 * tag, text and attribute "x". It also requires text_view to agree with text. load_file_at is
 * tested with an open directory and with one that failed to open.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../golden/xml_tree_values.hpp"
#include "expect_error.hpp"
#include "nemrak/data/parsers/xml_tree.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/files.hpp"
#include "parser_test_files.hpp"

namespace nemrak::data::parsers {
namespace {

// What a reading gave: the error's text, or the root's tag, text and attribute "x".
struct Reading {
  // This is empty when the load succeeded.
  std::string error;
  std::string tag;
  std::optional<std::string> text;
  std::optional<std::string> x;
  bool operator==(const Reading&) const = default;
};

// Catching the Error base turns any library error into a comparable string. text_view is given a
// scratch string, and its answer must equal what text() returns.
Reading reading_of(const std::function<XmlElement()>& load) {
  Reading r;
  try {
    XmlElement root = load();
    r.tag = root.tag();
    r.text = root.text();
    std::string joined;
    std::optional<std::string_view> view = root.text_view(joined);
    EXPECT_EQ(view, r.text);
    if (std::optional<std::string_view> x = root.get("x")) r.x = std::string(*x);
  } catch (const Error& e) {
    r.error = e.what();
  }
  return r;
}

// One reader, used for every file in turn, reads each as XmlDocument::load_file
// does: documents with nothing to check or decode, and the others.
TEST(XmlFileReader, ReadsEachFileAsLoadFileDoes) {
  // The golden cases are followed by documents with plain text, whitespace, entities, CDATA,
  // comments, CR LF, bad bytes and broken markup. Readings that succeed and readings that fail are
  // interleaved, so each reading follows a different kind of file.
  std::vector<std::string> texts;
  for (const golden::XmlCase& c : golden::XML_CASES) texts.emplace_back(c.xml);
  for (const char* xml : {
           "<a>plain</a>",
           "<a>\n\t<b>x</b>\n</a>",
           "<a> </a>",
           "<a>&amp;&#x41;</a>",
           "<a x='1'/>",
           "<a>x]]>y</a>",
           "<a>\x01</a>",
           "<a>caf\xC3\xA9</a>",
           "<a>ok\xC0\x80</a>",
           "<a/>\n<b/>",
           "",
           "<a>\r\n</a>",
           "<a>1<![CDATA[2]]>3</a>",
           "<a>1<!--=-->2</a>",
           "<a><b/></a>\n",
           "<a x='<'/>",
           "<a x='1' x='2'/>",
           "<a>&bad;</a>",
           "<a><b></a>",
       }) {
    texts.emplace_back(xml);
  }
  const std::string dir = test::fresh_dir("xml_reader");
  XmlFileReader reader;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const std::string path = test::write_file(dir, std::to_string(i) + ".xml", texts[i]);
    XmlDocument kept = XmlDocument::parse("<k/>", "k.xml");  // outlives each reading
    // The root returned by the lambda points into the document, so the document is held in kept
    // until reading_of has finished with it.
    const Reading expected = reading_of([&] {
      kept = XmlDocument::load_file(path);
      return kept.root();
    });
    // The reader's element is read completely inside reading_of, before the next file is loaded
    // into the same reader.
    EXPECT_EQ(reading_of([&] { return reader.load_file(path); }), expected);
  }
}

TEST(XmlFileReader, OpensFilesByNameInAnOpenDirectory) {
  const std::string dir = test::fresh_dir("xml_reader_at");
  const std::string path = test::write_file(dir, "ok.xml", "<a x='v'>t</a>");
  XmlFileReader reader;
  const utils::OpenDir open(dir);
  ASSERT_TRUE(open);
  // The file is opened by name within the open directory, and the path given third is the one
  // quoted in errors.
  EXPECT_EQ(reader.load_file_at(open, "ok.xml", path).get("x"), "v");
  const std::string missing = dir + "/missing.xml";
  EXPECT_ERROR(reader.load_file_at(open, "missing.xml", missing), OSError,
               "[Errno 2] No such file or directory: '" + missing + "'");
  // "." names the directory itself, which cannot be read as a document.
  EXPECT_THROW(reader.load_file_at(open, ".", dir), OSError);
  // A directory that could not be opened: the file is read through its path.
  const utils::OpenDir closed(dir + "/none");
  EXPECT_FALSE(closed);
  EXPECT_EQ(reader.load_file_at(closed, "ok.xml", path).get("x"), "v");
}

TEST(XmlElement, ChildAndNextSiblingFindAsFindDoes) {
  // Every element's text differs, so that tag and text tell the elements apart.
  XmlDocument doc = XmlDocument::parse(
      "<r>t<size>a<w>5</w></size><!--c--> <e>1</e><size>b<h>3</h></size><x:e>2</x:e><e>3</e>"
      "tail</r>",
      "doc.xml");
  XmlElement root = doc.root();
  for (const char* tag : {"size", "e", "x:e", "w", "missing"}) {
    SCOPED_TRACE(tag);
    XmlElement child = root.child(tag);
    XmlElement found = root.find(tag);
    ASSERT_EQ(static_cast<bool>(child), static_cast<bool>(found));
    if (!child) continue;
    EXPECT_EQ(child.tag(), found.tag());
    EXPECT_EQ(child.text(), found.text());
  }
  std::vector<std::string> texts;
  for (XmlElement el = root.child("e"); el; el = el.next_sibling("e"))
    texts.push_back(el.text().value_or("-"));
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(root.child("size").next_sibling("size").child("h").text(), "3");
  EXPECT_FALSE(XmlElement().child("size"));
}

}  // namespace
}  // namespace nemrak::data::parsers
