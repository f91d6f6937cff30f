/*
 * Checks how source manifests are read and loaded. read_source_specs parses a YAML 'sources' list
 * into SourceSpec values, with paths resolved against the manifest's directory. load_sources reads
 * each source's annotations with a taxonomy and prefixes image ids with the source name, and
 * load_one_source does the same for one spec as given. Each case writes its manifest into a fresh
 * directory. Error messages are compared in full, so the order in which checks run is part of what
 * is tested.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "data/sources_detail.hpp"
#include "expect_error.hpp"
#include "nemrak/data/sources.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/warn.hpp"
#include "output_dir.hpp"

namespace nemrak::data {
namespace {

namespace fs = std::filesystem;

const std::string SOURCE_FIXTURES = std::string(NEMRAK_FIXTURES) + "/sources";

// Two categories and two tags, so tag vectors built from this taxonomy have length 2.
// ignore_unknown decides whether an unknown label raises or is counted.
Taxonomy source_taxonomy(bool ignore_unknown = false) {
  return Taxonomy(Taxonomy::json::parse(R"({
      "categories": [{"name": "car", "aliases": ["automobile"]},
                     {"name": "person", "keypoints": ["nose", "left_eye", "right_eye"]}],
      "tags": [{"name": "night"}, {"name": "rain"}]})"),
                  ignore_unknown);
}

// Writes a manifest into a fresh directory `name` of the running test's own
// and returns its path.
std::string write_manifest(const std::string& name, const std::string& text) {
  const fs::path dir = test::fresh_test_dir("sources", name);
  const std::string path = (dir / "data.yaml").string();
  std::ofstream(path) << text;
  return path;
}

// Builds one flow-mapping entry with all five required keys. The name is inserted unquoted, so
// YAML typing applies to it.
std::string entry(const std::string& name, const std::string& path = "a.xml",
                  const std::string& provides = "{rect: true}") {
  return "{name: " + name + ", path: " + path +
         ", images_root: img, split: train, provides: " + provides + "}";
}

struct BadManifest {
  const char* label;
  std::string text;
  std::string message;  // after "{path}: "
};

TEST(ReadSourceSpecs, RejectsBadManifestsWithTheFirstProblem) {
  // The allowed provides keys, in the order the message lists them.
  const std::string allowed = "(allowed: ['rect', 'polygon', 'keypoint', 'polyline', 'tag'])";
  // An empty or absent list fails first. A non-empty mapping or a string is walked item by item,
  // so its first key or character is reported as not a mapping. Missing keys are listed in a fixed
  // order whatever the entry's own order. Unknown provides keys keep their order and are case
  // sensitive. Names are compared as text after parsing, so '7' and 7 collide. Entries are checked
  // one at a time, and within one entry the name is checked before provides.
  const BadManifest cases[] = {
      {"empty file", "", "no 'sources' list"},
      {"no sources key", "other: 1", "no 'sources' list"},
      {"empty sequence", "sources: []", "no 'sources' list"},
      {"no value", "sources:", "no 'sources' list"},
      {"empty mapping", "sources: {}", "no 'sources' list"},
      {"bare word", "sources: [word]", "sources[0] is not a mapping"},
      {"mapping walked by keys", "sources: {a: 1}", "sources[0] is not a mapping"},
      {"text walked by characters", "sources: abc", "sources[0] is not a mapping"},
      {"second entry", "sources: [" + entry("a") + ", [1]]", "sources[1] is not a mapping"},
      {"missing keys in order", "sources: [{split: train, images_root: i, name: a}]",
       "sources[0] missing required keys ['path', 'provides'] (provides is explicit, never "
       "inferred)"},
      {"provides without value",
       "sources:\n  - {name: a, path: x, images_root: i, split: t, provides: }",
       "sources[0].provides must be a mapping"},
      {"provides as list", "sources: [" + entry("a", "x", "[rect]") + "]",
       "sources[0].provides must be a mapping"},
      {"unknown provides key", "sources: [" + entry("a", "x", "{rect: 1, mask: 1, Tag: 0}") + "]",
       "sources[0].provides has unknown keys ['mask', 'Tag'] " + allowed},
      {"number after quoted text", "sources: [" + entry("'7'") + ", " + entry("7") + "]",
       "duplicate source name '7'"},
      {"timestamp after its text",
       "sources: [" + entry("'2001-12-14 21:59:43'") + ", " + entry("2001-12-14 21:59:43") + "]",
       "duplicate source name '2001-12-14 21:59:43'"},
      {"duplicate before provides",
       "sources: [" + entry("a") + ", " + entry("a", "x", "{mask: 1}") + "]",
       "duplicate source name 'a'"},
      {"entry 0 before entry 1", "sources: [" + entry("a", "x", "{mask: 1}") + ", {name: b}]",
       "sources[0].provides has unknown keys ['mask'] " + allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = write_manifest("bad", c.text);
    EXPECT_ERROR(read_source_specs(path), ValueError, path + ": " + c.message);
  }
}

TEST(ReadSourceSpecs, OtherMalformedShapesFail) {
  // A top-level list, a bare scalar or plain text fails with some Error, with no fixed message. A
  // missing file raises OSError.
  for (const char* text : {"- a\n- b\n", "sources: 5", "sources: true", "just text"}) {
    const std::string path = write_manifest("shapes", text);
    EXPECT_THROW(read_source_specs(path), Error) << text;
  }
  EXPECT_THROW(read_source_specs(write_manifest("shapes", "") + ".missing"), OSError);
}

TEST(ReadSourceSpecs, MessagesKeepARelativePath) {
  const std::string path = write_manifest("relative", "sources: []");
  // The message repeats the path exactly as passed, without making it absolute.
  const std::string rel = fs::relative(path).string();
  EXPECT_ERROR(read_source_specs(rel), ValueError, rel + ": no 'sources' list");
}

TEST(ReadSourceSpecs, ResolvesPathsLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {"../ann/a.xml", "/data/ann/a.xml"},
      {"img/./x//", "/data/cfg/img/x"},
      {"/mnt//d/./e", "/mnt/d/e"},
      {"", "/data/cfg"},
      {"../../../up", "/up"},
      {"~/x", "/data/cfg/~/x"},
  };
  // resolve works on text only. '.' and repeated slashes vanish, '..' climbs and stops at the
  // root, and a trailing slash is dropped. An absolute path ignores the base, an empty path gives
  // the base, and '~' is not expanded.
  for (const auto& [p, expected] : cases) EXPECT_EQ(detail::resolve("/data/cfg", p), expected) << p;
}

TEST(ReadSourceSpecs, BuildsSpecsInManifestOrder) {
  // Extra keys such as version and weight are ignored. Provides values follow truthiness: quoted
  // 'false' and [x] count as true, while 0, '' and ~ count as false, and missing keys default to
  // false. The numeric name 7 and split 2020 become text.
  const std::string path = write_manifest("specs", R"(
version: 2
sources:
  - {name: 7, path: ../ann/a.xml, images_root: images/, split: train, weight: 3,
     provides: {rect: true, polygon: yes, keypoint: false, polyline: no, tag: 'false'}}
  - {name: b, path: /abs//b.json, images_root: ., split: 2020, provides: {}}
  - {name: c, path: c, images_root: c, split: val,
     provides: {rect: 1, polygon: 0, keypoint: '', polyline: [x], tag: ~}}
)");
  const std::string dir = fs::path(path).parent_path().string();
  const std::string parent = fs::path(dir).parent_path().string();
  const std::vector<SourceSpec> specs = read_source_specs(path);
  // Flags follow the order rect, polygon, keypoint, polyline, tag.
  const std::vector<SourceSpec> expected = {
      {"7", parent + "/ann/a.xml", dir + "/images", "train", {true, true, false, false, true}},
      {"b", "/abs/b.json", dir, "2020", {}},
      {"c", dir + "/c", dir + "/c", "val", {true, false, false, true, false}},
  };
  EXPECT_EQ(specs, expected);
}

TEST(Provides, KeyedAccess) {
  Provides p;
  // at returns a reference to the flag, so assigning through it sets the field.
  p.at("polyline") = true;
  EXPECT_TRUE(p.polyline);
  EXPECT_FALSE(p.at("tag"));
  EXPECT_THROW(p.at("mask"), KeyError);
  EXPECT_EQ(Provides::keys()[4], "tag");
}

std::string source_line(const std::string& name, const std::string& path, const std::string& tag,
                        const std::string& split = "train") {
  // Every source provides rect. The caller sets tag, so tag handling can be compared across
  // sources.
  return "  - {name: " + name + ", path: " + SOURCE_FIXTURES + "/" + path +
         ", images_root: " + SOURCE_FIXTURES + "/img, split: " + split +
         ", provides: {rect: true, tag: " + tag + "}}\n";
}

TEST(LoadSources, PrefixesIdsFillsTagsAndWarnsOnEmptySources) {
  const std::string path = write_manifest(
      "load",
      "sources:\n" + source_line("voc", "voc", "true") + source_line("vexa", "vexa.xml", "true") +
          source_line("empty", "empty.xml", "true", "val") +
          source_line("plain", "voc_file.xml", "false") + source_line("coco", "coco.json", "yes"));
  const Taxonomy tax = source_taxonomy();
  WarningCapture warnings;
  // One SourceData comes back per entry in manifest order, even for a source with no records.
  const std::vector<SourceData> sources = load_sources(path, tax);
  ASSERT_EQ(sources.size(), 5u);

  // Only the source that yields no images warns, and it is still returned with its split.
  EXPECT_EQ(warnings.texts(), std::vector<std::string>{
                                  "source 'empty' (" + SOURCE_FIXTURES +
                                  "/empty.xml) parsed to ZERO images \u2014 check the annotation "
                                  "file and format"});
  EXPECT_TRUE(sources[2].records.empty());
  EXPECT_EQ(sources[2].split, "val");

  const SourceData& voc = sources[0];
  EXPECT_EQ(voc.name, "voc");
  EXPECT_EQ(voc.provides, (Provides{true, false, false, false, true}));
  ASSERT_EQ(voc.records.size(), 2u);
  EXPECT_EQ(voc.records[0].image_id, "voc/a");
  EXPECT_EQ(voc.records[1].image_id, "voc/b");
  // With tag provided, voc records carry a zero vector of length num_tags (2 here), a separate
  // vector for each record.
  for (const ImageRecord& r : voc.records) EXPECT_EQ(r.tags, (std::vector<float>{0, 0}));
  EXPECT_NE(voc.records[0].tags->data(), voc.records[1].tags->data());  // one vector per record

  const SourceData& vexa = sources[1];
  ASSERT_EQ(vexa.records.size(), 2u);
  EXPECT_EQ(vexa.records[0].image_id, "vexa/seq_01/img001");
  EXPECT_EQ(vexa.records[0].tags, (std::vector<float>{1, 0}));  // the reader's vector is kept

  const SourceData& plain = sources[3];
  ASSERT_EQ(plain.records.size(), 1u);
  EXPECT_EQ(plain.records[0].image_id, "plain/single");
  // Without tag in provides the record has no tag vector at all, not a zero one.
  EXPECT_EQ(plain.records[0].tags, std::nullopt);

  const SourceData& coco = sources[4];
  ASSERT_EQ(coco.records.size(), 2u);
  // The id keeps the relative sub-path after the prefix, here 'sub/b'.
  EXPECT_EQ(coco.records[0].image_id, "coco/sub/b");
  EXPECT_EQ(coco.records[0].tags, (std::vector<float>{0, 0}));
}

TEST(LoadSources, FirstFailingSourceEndsTheCall) {
  const std::string path =
      write_manifest("failing", "sources:\n" + source_line("empty", "empty.xml", "false") +
                                    source_line("voc", "voc", "false") +
                                    source_line("bad", "unknown_label.xml", "false") +
                                    source_line("never", "notes.txt", "false"));
  WarningCapture warnings;
  // The strict taxonomy rejects an unknown label in the third source, and the exception leaves the
  // call.
  EXPECT_THROW(load_sources(path, source_taxonomy()), UnknownLabelError);
  EXPECT_EQ(warnings.count(), 1u);  // the sources before it were parsed
}

TEST(LoadOneSource, UsesTheSpecAsGiven) {
  const SourceSpec spec{
      "x", SOURCE_FIXTURES + "/voc/a.xml", "/imgs", "test", {false, false, false, false, false}};
  // The spec is used without resolution. images_root '/imgs' is joined with the annotated file
  // name, the id gets prefix 'x', and with tag off the record has no tag vector.
  const SourceData data = load_one_source(spec, source_taxonomy());
  ASSERT_EQ(data.records.size(), 1u);
  EXPECT_EQ(data.records[0].image_id, "x/a");
  EXPECT_EQ(data.records[0].image_path, "/imgs/a.jpg");
  EXPECT_EQ(data.records[0].tags, std::nullopt);
  EXPECT_EQ(data.split, "test");
  EXPECT_EQ(data.provides, spec.provides);
}

}  // namespace
}  // namespace nemrak::data
