#include <gtest/gtest.h>
#include <sys/stat.h>

#include "data/parsers/parse_any_detail.hpp"
#include "data/parsers/parser_test_files.hpp"
#include "expect_error.hpp"
#include "nemrak/data/parsers/parse_any.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::data::parsers {
namespace {

const std::string FIXTURES = std::string(NEMRAK_FIXTURES) + "/sources";

Taxonomy test_taxonomy() {
  return Taxonomy(Taxonomy::json::parse(R"({
      "categories": [{"name": "car", "aliases": ["automobile"]},
                     {"name": "person", "keypoints": ["nose", "left_eye", "right_eye"]}],
      "tags": [{"name": "night"}]})"));
}

TEST(XmlRootName, SkipsThePrologOnly) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"<annotations>", "annotations"},
      {"\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- a <b> -->\r\n<annotation a='1'>", "annotation"},
      {"<!DOCTYPE a [<!ENTITY x '>'> <!-- ] > --> <!ELEMENT a ANY>]>\n<root/>", "root"},
      {"<?pi some?><y\t>", "y"},
      {"<a/>", "a"},
      {"text<a/>", ""},
      {"", std::nullopt},
      {"<?xml version", std::nullopt},
      {"<!-- never closed", std::nullopt},
      {"<!DOCTYPE a [ <!ENTITY x '>'", std::nullopt},
      {"<annot", std::nullopt},
  };
  for (const auto& [head, root] : cases) EXPECT_EQ(detail::xml_root_name(head), root) << head;
}

TEST(ParseAny, RoutesByPathAndRoot) {
  const Taxonomy tax = test_taxonomy();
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
  EXPECT_THROW(parse_any(FIXTURES + "/missing.xml", tax, "/img"), OSError);
  EXPECT_THROW(parse_any(FIXTURES + "/missing.json", tax, "/img"), OSError);
  // A pipe never ends: refused before anything is read from it.
  for (const char* name : {"pipe.xml", "pipe.json"}) {
    const std::string pipe = dir + "/" + name;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_ERROR(parse_any(pipe, tax, "/img"), OSError, pipe + ": not a regular file");
  }
}

}  // namespace
}  // namespace nemrak::data::parsers
