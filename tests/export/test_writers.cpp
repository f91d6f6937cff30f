/*
 * Tests of the XML and JSON text writers. XML is built from a fixture tree and compared with a
 * golden file, and text that XML cannot carry is refused. JSON is dumped at indent 1 and indent 2
 * against golden files, and non-finite numbers and invalid UTF-8 are refused.
 */
#include <gtest/gtest.h>

#include "export/export_test_util.hpp"
#include "nemrak/export/writers.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::exporters {
namespace {

using json = nlohmann::ordered_json;
using testing::golden;
using testing::load_case;

XmlElement build(const json& node) {
  // A fixture node is [tag, list of attribute pairs, text, list of child nodes]; children are
  // built recursively.
  XmlElement el{node[0].get<std::string>(), {}, node[2].get<std::string>(), {}};
  for (const auto& a : node[1]) el.set(a[0].get<std::string>(), a[1].get<std::string>());
  for (const auto& c : node[3]) el.children.push_back(build(c));
  return el;
}

TEST(XmlDocument, MatchesElementTreeLayoutAndEscapes) {
  EXPECT_EQ(xml_document(build(load_case("writers_xml")["tree"])), golden("writers_xml.xml"));
}

TEST(XmlDocument, RejectsTextXmlCannotCarry) {
  struct Case {
    const char* name;
    std::string text;
    bool in_attribute;
  };
  // Each bad string, whether a control character, a noncharacter or malformed UTF-8, is placed
  // either in an attribute value or in element text, and each one must make the whole document
  // fail.
  const Case cases[] = {
      {"control in text", std::string("a\x01") + "b", false},
      {"NUL in attribute", std::string("a\0b", 3), true},
      {"vertical tab", "a\vb", true},
      {"U+FFFE", "a\xEF\xBF\xBE", false},
      {"truncated sequence", "caf\xC3", false},
      {"overlong slash", "\xC0\xAF", true},
      {"surrogate", "\xED\xA0\x80", false},
  };
  for (const Case& c : cases) {
    XmlElement root{"root", {}, {}, {}};
    if (c.in_attribute) {
      root.add("x").set("v", c.text);
    } else {
      root.add("x", c.text);
    }
    EXPECT_THROW(xml_document(root), ValueError) << c.name;
  }
}

TEST(DumpJson, MatchesPythonJsonForBothIndents) {
  const json value = load_case("writers_json")["value"];
  EXPECT_EQ(dump_json(value, 1), golden("writers_json_1.json"));
  EXPECT_EQ(dump_json(value, 2), golden("writers_json_2.json"));
}

TEST(DumpJson, RejectsNonFiniteFloatsAndInvalidText) {
  EXPECT_THROW(dump_json(json::array({1.0, std::nan("")}), 1), ValueError);
  EXPECT_THROW(dump_json(json{{"x", HUGE_VAL}}, 1), ValueError);
  EXPECT_THROW(dump_json(json("bad \xFF byte"), 1), ValueError);
  // An empty array dumps as "[]" even with an indent, with no line break inside.
  EXPECT_EQ(dump_json(json::array(), 1), "[]");
}

}  // namespace
}  // namespace nemrak::exporters
