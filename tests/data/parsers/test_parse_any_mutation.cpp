// Every reader, fed mutated copies of a small valid input, either returns
// well-formed records or throws one of the library's own errors: no other
// exception, no crash, no hang. The mutations are deterministic; the count per
// reader comes from NEMRAK_MUTATIONS (default 1500, 100 in sanitized builds),
// so that longer runs under the sanitizers need no rebuild.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nemrak/data/parsers/coco_json.hpp"
#include "nemrak/data/parsers/pascal_doc.hpp"
#include "nemrak/data/parsers/vexa_xml.hpp"
#include "nemrak/data/sources.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/npy.hpp"
#include "nemrak/utils/warn.hpp"
#include "nemrak/utils/yaml.hpp"
#include "parser_test_files.hpp"

namespace nemrak::data::parsers {
namespace {

// Seed for the LabelSpace test and, parsed unmutated by taxonomy(), the label space of every other
// reader test. Person has three keypoint names, so any keypoint list must hold exactly three
// entries. Lane is a polyline category, and there are two tags, so a present tag vector has two
// entries.
const char* const TAXONOMY = R"(categories:
  - name: car
    aliases: [auto, Automobile]
  - &person
    name: person
    keypoints: [nose, left_eye, right_eye]
    flip_pairs: [[1, 2]]
    kpt_sigmas: [0.1, 0.2, 0.2]
  - name: lane
    is_polyline: true
tags:
  - {name: night, aliases: [dark]}
  - name: rain
)";

// Seed for the VEXA reader, also written unmutated as vexa.xml for the manifest test. It holds
// each shape kind the taxonomy can take: a box and polygon sharing group 3, a lane polyline,
// person points and a skeleton, and a tag. A second image has no shapes and a name whose last
// component starts with a dot.
const char* const VEXA = R"(<?xml version="1.0" encoding="utf-8"?>
<annotations>
  <version>1.1</version>
  <image id="0" name="seq/img001.jpg" width="100" height="80">
    <tag label="night"/>
    <box label="car" xtl="1" ytl="2" xbr="30" ybr="40" group_id="3"/>
    <polygon label="car" points="0,0;10,0;10,10" group_id="3"/>
    <polyline label="lane" points="1,1;5,5;9,2"/>
    <points label="person" points="1,2;3,4;5,6" occluded="0"/>
    <skeleton label="person"><points label="nose" points="4,4"/>
      <points label="left_eye" points="5,5" outside="1"/></skeleton>
  </image>
  <image id="1" name="sub/.hidden" width="20" height="10"/>
</annotations>
)";

// VOC seed, also written unmutated as voc/a.xml for the manifest's second source. It has a label
// differing from the taxonomy only in case, one difficult object and a fractional coordinate.
const char* const VOC = R"(<annotation>
  <filename>a.jpg</filename>
  <size><width>100</width><height>80</height><depth>3</depth></size>
  <object><name>Car</name><difficult>0</difficult>
    <bndbox><xmin>11</xmin><ymin>21</ymin><xmax>40</xmax><ymax>50</ymax></bndbox></object>
  <object><name>person</name><difficult>1</difficult>
    <bndbox><xmin>1.5</xmin><ymin>2</ymin><xmax>9</xmax><ymax>8</ymax></bndbox></object>
</annotation>
)";

// COCO seed with image ids of both number and string type and a polygon ring of only two points.
// The person keypoints hold nine values, which is three keypoints times (x, y, visibility). The
// crowd annotation carries a counts/size mask instead of polygons.
const char* const COCO = R"({"images": [{"id": 1, "file_name": "a.png", "width": 20, "height": 10},
  {"id": "b", "file_name": "sub/b.jpg", "width": 100, "height": 50}],
 "categories": [{"id": 1, "name": "car"}, {"id": 2, "name": "person"}],
 "annotations": [
  {"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 1, 8, 9], "iscrowd": 0,
   "segmentation": [[0, 0, 20, 0, 20, 5], [1, 1, 2, 2]]},
  {"id": 2, "image_id": "b", "category_id": 2, "bbox": [10, 10, 20, 20],
   "keypoints": [12, 14, 2, 0, 0, 0, 100, 16, 1]},
  {"id": 3, "image_id": 1, "category_id": 1, "bbox": [2, 2, 4, 4], "iscrowd": 1,
   "segmentation": {"counts": [1, 2], "size": [10, 20]}}]}
)";

// Manifest seed naming the two files the Manifest test writes beside it: a VEXA file providing all
// five kinds, and a VOC directory providing only rectangles.
const char* const MANIFEST = R"(sources:
  - name: a
    path: vexa.xml
    images_root: img
    split: train
    provides: {rect: true, polygon: true, keypoint: true, polyline: true, tag: true}
  - {name: b, path: voc, images_root: img, split: val, provides: {rect: true}}
)";

// Tokens that readers treat specially, and values at the edges of their ranges.
const char* const TOKENS[] = {"<",
                              ">",
                              "&",
                              "&amp;",
                              "&#0;",
                              "&#x110000;",
                              "]]>",
                              "<![CDATA[",
                              "<!DOCTYPE a>",
                              "</",
                              "/>",
                              "=\"",
                              "'",
                              "\"",
                              "nan",
                              "inf",
                              "-inf",
                              "NaN",
                              "Infinity",
                              ".nan",
                              ".inf",
                              "-1",
                              "-0",
                              "0",
                              "1e999",
                              "1e-999",
                              "99999999999999999999",
                              "-99999999999999999999",
                              "0x1F",
                              "1:30",
                              "1.5",
                              "*a",
                              "&a ",
                              "<<: *a",
                              "<<: [*a, *a]",
                              "!!binary ",
                              "!!python/object ",
                              "!x ",
                              "---\n",
                              "...\n",
                              "\t",
                              ",",
                              ":",
                              "- ",
                              "? ",
                              "[",
                              "]",
                              "{",
                              "}",
                              "%TAG ! x:\n",
                              "\xff",
                              "\xc3",
                              "\xe2\x80\xa8",
                              "null",
                              "true",
                              "false",
                              "~",
                              "\\u0000",
                              "\\ud800",
                              ",",
                              ";",
                              ".",
                              "/",
                              "../",
                              "/dev/zero",
                              "width",
                              "height",
                              "label",
                              "points",
                              "group_id",
                              "keypoints",
                              "bbox",
                              "iscrowd",
                              "name",
                              "sources",
                              "categories",
                              "tags",
                              "flip_pairs",
                              "aliases"};

// Each mutate call starts again from the given input, so changes never accumulate across calls.
// The generator state does carry over, so the nth mutation depends on the seed and on n.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::string mutate(const std::string& input) {
    std::string s = input;
    // below(3) is 0..2, so one to three steps are applied.
    const int rounds = 1 + static_cast<int>(below(3));
    for (int r = 0; r < rounds; ++r) step(s);
    return s;
  }

 private:
  // Returns 0 for n == 0 instead of taking a remainder by zero, which lets callers pass the size
  // of an empty string.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  void step(std::string& s) {
    // The range 0..size includes the end, so insertions can append; erase, replace and resize at
    // the end change nothing or only append.
    const std::size_t at = below(s.size() + 1);
    switch (below(8)) {
      case 0:  // bit flip
        // XORs one of the eight bits of one byte; an empty string is skipped because there is no
        // byte to index.
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1 << below(8));
        break;
      case 1:  // truncation
        // at never exceeds the size, so this only shortens; at == size leaves the string as it
        // was.
        s.resize(at);
        break;
      case 2: {  // splice: a piece of the input copied elsewhere
        // On an empty string from is 0, which substr accepts, and len is clamped to what remains
        // after from, so a short tail copies fewer than len bytes.
        const std::size_t from = below(s.size()), len = below(40);
        s.insert(at, s.substr(from, len));
        break;
      }
      case 3:  // deletion
        // erase clamps the count to the characters after at.
        s.erase(at, below(20));
        break;
      case 4:  // a token inserted
        s.insert(at, TOKENS[below(std::size(TOKENS))]);
        break;
      case 5: {  // a token in place of a run of digits or letters
        // Scans forward from at over letters and digits, casting to unsigned char so bytes such as
        // 0xff are valid for isalnum. If at is not on one, b == at and the replace becomes a plain
        // insertion. For example, with at on the '1' of width="100" the token replaces 100.
        std::size_t b = at;
        while (b < s.size() && std::isalnum(static_cast<unsigned char>(s[b]))) ++b;
        s.replace(at, b - at, TOKENS[below(std::size(TOKENS))]);
        break;
      }
      case 6: {  // deep nesting
        // Each opener is repeated 50 to 2049 times, deep enough to reach nesting limits in the
        // XML, JSON and YAML readers.
        static const char* const OPEN[] = {"[", "{a: ", "<a>", "- ", "[["};
        const char* open = OPEN[below(std::size(OPEN))];
        std::string deep;
        for (std::size_t i = 0, n = 50 + below(2000); i < n; ++i) deep += open;
        s.insert(at, deep);
        break;
      }
      default: {  // a long attribute, number or name
        // Inserts a run of 100 to 5104 copies of one of five characters: a letter, a digit, a
        // space, an 'x' or a double quote.
        s.insert(at, std::string(100 + below(5000), "a9 x\""[below(5)]));
        break;
      }
    }
  }

  std::mt19937_64 rng_;
};

// Sanitized builds run every input about fifty times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr int DEFAULT_MUTATIONS = 100;
#else
constexpr int DEFAULT_MUTATIONS = 1500;
#endif

// atoi yields 0 for text that is not a number, so unset, non-numeric, zero and negative values all
// fall back to the default; for example NEMRAK_MUTATIONS=abc runs 1500 inputs.
int mutation_count() {
  const char* env = std::getenv("NEMRAK_MUTATIONS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : DEFAULT_MUTATIONS;
}

// Built from the unmutated text. The true is the argument the other parser tests call
// ignore_unknown, so a mutated label that matches nothing is skipped instead of raising.
Taxonomy taxonomy() { return Taxonomy(utils::load_yaml_text(TAXONOMY), true); }

// Rejects NaN and infinities, then requires 0 <= v <= limit; a coordinate equal to the image size
// passes, so x = 100 in a 100-wide image is accepted but 100.5 is not.
bool finite_in(float v, int limit) { return std::isfinite(v) && v >= 0.0f && v <= limit; }

// What every reader promises of its records.
void expect_well_formed(const std::vector<ImageRecord>& records, const Taxonomy& tax,
                        const std::string& input) {
  // Every assertion streams the whole input so a failure shows the mutation that caused it. An
  // ASSERT failure returns only from this function; fuzz then sees HasFatalFailure and stops.
  for (const ImageRecord& r : records) {
    ASSERT_GT(r.width, 0) << input;
    ASSERT_GT(r.height, 0) << input;
    // A present tag vector is dense, with one value per taxonomy tag rather than one per tag
    // found.
    if (r.tags) {
      ASSERT_EQ(static_cast<std::int64_t>(r.tags->size()), tax.num_tags()) << input;
    }
    for (const Instance& inst : r.instances) {
      ASSERT_GE(inst.category_id, 0) << input;
      ASSERT_LT(inst.category_id, tax.num_categories()) << input;
      if (inst.box) {
        // Even indices are x values checked against the width, odd ones y values checked against
        // the height; i = 1 compares ymin with r.height.
        for (int i = 0; i < 4; ++i)
          ASSERT_TRUE(finite_in((*inst.box)[i], i % 2 ? r.height : r.width)) << input;
      }
      for (const Points& ring : inst.polygon) {
        // Rings with fewer than three points must have been dropped by the reader, never passed
        // on.
        ASSERT_GE(ring.size(), 3u) << input;
        for (const Point& p : ring)
          ASSERT_TRUE(finite_in(p[0], r.width) && finite_in(p[1], r.height)) << input;
      }
      if (inst.polyline) {
        for (const Point& p : *inst.polyline)
          ASSERT_TRUE(finite_in(p[0], r.width) && finite_in(p[1], r.height)) << input;
      }
      if (inst.keypoints) {
        // Keypoints must match the category's name list in length, which is three for person.
        ASSERT_EQ(inst.keypoints->size(), tax.kpt_names(inst.category_id).size()) << input;
        for (const Keypoint& k : *inst.keypoints) {
          ASSERT_TRUE(finite_in(k[0], r.width) && finite_in(k[1], r.height)) << input;
          // Visibility must be exactly 0, 1 or 2.
          ASSERT_TRUE(k[2] == 0.0f || k[2] == 1.0f || k[2] == 2.0f) << input;
        }
      }
    }
  }
}

// Runs `read` on mutations of `seed_text`, written to `path` first when one is
// given. Library errors are expected; anything else fails the test.
void fuzz(const std::string& name, const std::string& seed_text, const std::string& path,
          const std::function<void(const std::string&)>& read) {
  // Keeps reader warnings out of the test output for the whole loop.
  WarningCapture quiet;
  // Each reader gets its own deterministic sequence. std::hash is implementation-defined, though,
  // so the inputs are repeatable within one build but may differ between standard libraries.
  Mutator mutator(std::hash<std::string>{}(name));
  const int n = mutation_count();
  double slowest = 0.0;
  int accepted = 0;
  for (int i = 0; i < n; ++i) {
    // Input 0 is the unchanged seed, which is what lets the final EXPECT_GE require at least one
    // accepted input.
    const std::string input = i == 0 ? seed_text : mutator.mutate(seed_text);
    if (!path.empty()) {
      // A fresh file each time: truncating one in place makes some file systems
      // flush it on close, which would dominate the run.
      std::filesystem::remove(path);
      // The temporary stream is destroyed at the end of this statement, closing and flushing the
      // file before read opens it.
      std::ofstream(path, std::ios::binary) << input;
    }
    const auto start = std::chrono::steady_clock::now();
    // Error is caught first, so a library error never reaches the std::exception handler below.
    try {
      read(input);
      ++accepted;
    } catch (const Error&) {
    } catch (const std::exception& e) {
      // Stops at the first escaped exception so the report holds one reproducible input rather
      // than many.
      ADD_FAILURE() << name << ": " << e.what() << " escaped on input:\n" << input;
      return;
    }
    // Inputs that raised a library error are timed too, since control falls through the empty
    // handler to here.
    slowest = std::max(
        slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Dropping the captured warnings after each input keeps them from piling up over thousands of
    // inputs.
    quiet.clear();
    // An ASSERT failure inside read only leaves the lambda, so this check is what ends the loop at
    // the first malformed record.
    if (testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GE(accepted, 1) << name << ": even the unchanged input failed";
  // Generous enough for the sanitizers on a busy machine: only a runaway input reaches it.
  EXPECT_LT(slowest, 5.0) << name;
}

TEST(ReaderMutations, LabelSpace) {
  // The file is created empty here and rewritten by fuzz before every read, so the lambda reads
  // the path and ignores its argument.
  const std::string path = test::write_file(test::fresh_dir("mutation_yaml"), "taxonomy.yaml", "");
  fuzz("taxonomy", TAXONOMY, path, [&](const std::string&) {
    const Taxonomy tax = Taxonomy::from_yaml(path, true);
    // kpt_names is called for every category so lookups run on whatever label space the mutated
    // text produced; the results are discarded.
    for (std::int64_t c = 0; c < tax.num_categories(); ++c) tax.kpt_names(c);
  });
}

TEST(ReaderMutations, Manifest) {
  // Only data.yaml is mutated; the VEXA file and VOC directory it names stay valid, so failures
  // come from the manifest text.
  const std::string dir = test::fresh_dir("mutation_manifest");
  test::write_file(dir, "vexa.xml", VEXA);
  test::write_file(dir, "voc/a.xml", VOC);
  const std::string path = test::write_file(dir, "data.yaml", "");
  const Taxonomy tax = taxonomy();
  fuzz("manifest", MANIFEST, path, [&](const std::string& input) {
    for (const SourceData& source : load_sources(path, tax)) {
      expect_well_formed(source.records, tax, input);
    }
  });
}

TEST(ReaderMutations, Vexa) {
  const std::string path = test::write_file(test::fresh_dir("mutation_vexa"), "a.xml", "");
  const Taxonomy tax = taxonomy();
  fuzz("vexa", VEXA, path, [&](const std::string& input) {
    expect_well_formed(parse_vexa(path, tax, "/img"), tax, input);
  });
}

TEST(ReaderMutations, Voc) {
  const std::string path = test::write_file(test::fresh_dir("mutation_voc"), "a.xml", "");
  const Taxonomy tax = taxonomy();
  fuzz("voc", VOC, path, [&](const std::string& input) {
    // parse_voc_file returns one record, wrapped in a vector to reuse the common checks.
    expect_well_formed({parse_voc_file(path, tax, "/img")}, tax, input);
  });
}

TEST(ReaderMutations, Coco) {
  const std::string path = test::write_file(test::fresh_dir("mutation_coco"), "a.json", "");
  const Taxonomy tax = taxonomy();
  fuzz("coco", COCO, path, [&](const std::string& input) {
    expect_well_formed(parse_coco(path, tax, "/img"), tax, input);
  });
}

TEST(ReaderMutations, Npy) {
  // The fuzz seed is the raw bytes of a fixture file; mutations then work on the binary header and
  // data alike.
  std::ifstream in(std::string(NEMRAK_FIXTURES) + "/utils/f4_2x3_v1.npy", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string path = test::write_file(test::fresh_dir("mutation_npy"), "a.npy", "");
  fuzz("npy", bytes.str(), path, [&](const std::string& input) {
    const utils::NpyArray a = utils::read_npy(path);
    ASSERT_LE(a.data.size(), input.size()) << "more data than the file holds";
    // a.size() is the divisor only when non-zero; the data length must then be a whole multiple of
    // it.
    if (a.size() > 0) {
      ASSERT_EQ(a.data.size() % static_cast<std::size_t>(a.size()), 0u);
    }
  });
}

}  // namespace
}  // namespace nemrak::data::parsers
