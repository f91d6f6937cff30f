/*
 * Checks Taxonomy, which builds a label space from a spec of categories and tags. It validates the
 * spec, fills in default fields and maps normalised names and aliases to ids. It also answers
 * keypoint, flip and polyline queries per category. Unknown labels either raise or, with
 * ignore_unknown, return no id and are counted, and the counts survive copies and concurrent
 * lookups. Messages are compared in full, so validation order and the Python-style type names in
 * errors are part of the contract.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "expect_error.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/text.hpp"
#include "nemrak/utils/yaml.hpp"
#include "output_dir.hpp"

namespace nemrak::data {
namespace {

using json = nlohmann::ordered_json;
using Ids = std::vector<std::int64_t>;

// YAML typing of bools, nulls and dates reaches the constructor unchanged.
Taxonomy from_text(const std::string& text, bool ignore_unknown = false) {
  return Taxonomy(utils::load_yaml_text(text), ignore_unknown);
}

const char* const EXAMPLE = R"(
categories:
  - {name: person, aliases: [pedestrian, human], keypoints: [nose, left_eye, right_eye],
     flip_pairs: [[1, 2]]}
  - {name: lane, is_polyline: true}
tags:
  - {name: night, aliases: [dark]}
)";

TEST(Taxonomy, WorkedExample) {
  Taxonomy tax = from_text(EXAMPLE);
  EXPECT_EQ(tax.num_categories(), 2);
  EXPECT_EQ(tax.num_tags(), 1);
  // Missing fields are appended after the given ones in a fixed order. kpt_sigmas defaults to 0.05
  // per keypoint only for a category with keypoints, so lane gets no kpt_sigmas key.
  EXPECT_EQ(
      tax.categories()[0].dump(),
      R"({"name":"person","aliases":["pedestrian","human"],"keypoints":["nose","left_eye","right_eye"],)"
      R"("flip_pairs":[[1,2]],"is_polyline":false,"kpt_sigmas":[0.05,0.05,0.05]})");
  EXPECT_EQ(tax.categories()[1].dump(),
            R"({"name":"lane","is_polyline":true,"aliases":[],"keypoints":[],"flip_pairs":[]})");
  EXPECT_EQ(tax.tags()[0].dump(), R"({"name":"night","aliases":["dark"]})");
  // Lookup trims whitespace at both ends, including tabs and the ideographic space, and ignores
  // case. Aliases map to the same id as the name.
  for (const char* label : {"person", "PEDESTRIAN", " Human", "  PERSON ", "\tperson\u3000"})
    EXPECT_EQ(tax.category_id(label), 0) << label;
  EXPECT_EQ(tax.category_id("lane"), 1);
  EXPECT_EQ(tax.tag_id("Dark "), 0);
  // Pair [1, 2] swaps those two entries of the identity, giving [0, 2, 1].
  EXPECT_EQ(tax.flip_index(0), (Ids{0, 2, 1}));
  EXPECT_EQ(tax.kpt_names(0), json({"nose", "left_eye", "right_eye"}));
  EXPECT_EQ(tax.kpt_sigmas(0), (std::vector<float>{0.05f, 0.05f, 0.05f}));
  EXPECT_TRUE(tax.is_polyline(1));
  EXPECT_FALSE(tax.is_polyline(0));
  EXPECT_FALSE(tax.ignore_unknown());
  EXPECT_TRUE(tax.unknown_counts().empty());
}

TEST(Taxonomy, NormalisesOnlyEndsAndCase) {
  EXPECT_EQ(utils::norm_key("  Traffic Light\n"), "traffic light");
  // Case folding also lowers non-ASCII letters.
  EXPECT_EQ(utils::norm_key("ÉCOLE"), "école");
  Taxonomy tax = from_text("categories: [{name: person}, {name: traffic light}]");
  // Inner spaces and underscores stay as written, so only exact normalised matches succeed.
  for (const char* label : {"per son", "traffic_light", "trafficlight"})
    EXPECT_THROW(tax.category_id(label), UnknownLabelError) << label;
}

// Selects which exception type a bad spec must raise.
enum class Kind { Value, Type, Key };

struct BadSpec {
  const char* yaml;
  Kind kind;
  const char* message;
};

TEST(Taxonomy, RejectsBadSpecs) {
  // Names and aliases share one normalised namespace across categories. A name that differs only
  // in case or trailing space therefore clashes, and the label is quoted as written, with double
  // quotes when it contains a single quote. Flip pairs must be two distinct integer indices in [0,
  // keypoint count), and each index may sit in only one pair. A category without keypoints accepts
  // no pairs. An index too large for 64 bits is still reported with its digits as written.
  const BadSpec cases[] = {
      {"categories: [{name: car, aliases: [Auto]}, {name: truck, aliases: [' AUTO']}]", Kind::Value,
       "alias ' AUTO' maps to two categories"},
      {"categories: [{name: car}, {name: Car}]", Kind::Value, "alias 'Car' maps to two categories"},
      {"categories: [{name: \"O'Neil\"}, {name: \"o'neil \"}]", Kind::Value,
       "alias \"o'neil \" maps to two categories"},
      {"categories: [{name: p, keypoints: [a, b, c], flip_pairs: [[0, 3]]}]", Kind::Value,
       "category 'p': bad flip pair (0,3)"},
      {"categories: [{name: p, keypoints: [a, b, c], flip_pairs: [[1, 1]]}]", Kind::Value,
       "category 'p': bad flip pair (1,1)"},
      {"categories: [{name: p, keypoints: [a, b, c], flip_pairs: [[-1, 0]]}]", Kind::Value,
       "category 'p': bad flip pair (-1,0)"},
      {"categories: [{name: p, keypoints: [a, b, c], flip_pairs: [[0, 1], [1, 2]]}]", Kind::Value,
       "category 'p': flip_pairs not an involution"},
      {"categories: [{name: p, keypoints: [a, b, c], flip_pairs: [[0, 1], [1, 5]]}]", Kind::Value,
       "category 'p': bad flip pair (1,5)"},
      {"categories: [{name: p, flip_pairs: [[0, 1]]}]", Kind::Value,
       "category 'p': bad flip pair (0,1)"},
      {"categories: [{name: p, keypoints: [a, b], flip_pairs: [[0, 99999999999999999999]]}]",
       Kind::Value, "category 'p': bad flip pair (0,99999999999999999999)"},
      {"categories: [{name: p, keypoints: [a, b], flip_pairs: [[0, 1, 1]]}]", Kind::Value,
       "category 'p': flip pair must be a list of two indices"},
      {"categories: [{name: p, keypoints: [a, b], flip_pairs: [1]}]", Kind::Value,
       "category 'p': flip pair must be a list of two indices"},
      {"categories: [{name: p, keypoints: [a, b], flip_pairs: [[0, 1.0]]}]", Kind::Type,
       "category 'p': flip pair indices must be integers, got float"},
      {"categories: [{name: p, keypoints: [a, b], flip_pairs: [[true, 0]]}]", Kind::Type,
       "category 'p': flip pair indices must be integers, got bool"},
      {"categories: [{name: p, keypoints: [a, b], flip_pairs: [['0', 1]]}]", Kind::Type,
       "category 'p': flip pair indices must be integers, got str"},
      {"categories: [{name: 5}]", Kind::Type, "categories[0]: name must be a string, got int"},
      {"categories: [{name: yes}]", Kind::Type, "categories[0]: name must be a string, got bool"},
      {"categories: [{name: ~}]", Kind::Type, "categories[0]: name must be a string, got NoneType"},
      {"categories: [{name: 2020-01-01}]", Kind::Type,
       "categories[0]: name must be a string, got date"},
      {"categories: [{name: car, aliases: [auto, 1.5]}]", Kind::Type,
       "categories[0]: aliases must be strings, got float"},
      {"categories: [{aliases: [car]}]", Kind::Key, "categories[0] has no 'name'"},
      {"categories: [{name: car, aliases: ~}]", Kind::Type,
       "categories[0]: 'aliases' must be a list, got NoneType"},
      {"categories: [{name: car, aliases: auto}]", Kind::Type,
       "categories[0]: 'aliases' must be a list, got str"},
      {"categories: [{name: car, keypoints: ~}]", Kind::Type,
       "category 'car': 'keypoints' must be a list, got NoneType"},
      {"categories: [{name: car, flip_pairs: ~}]", Kind::Type,
       "category 'car': 'flip_pairs' must be a list, got NoneType"},
      // A label clash is found before a later label or list of the same entry is looked at.
      {"categories: [{name: car}, {name: Car, keypoints: ~}]", Kind::Value,
       "alias 'Car' maps to two categories"},
      {"categories: [{name: car}, {name: Car, aliases: ~}]", Kind::Value,
       "alias 'Car' maps to two categories"},
      {"categories: [{name: car}, {name: CAR, aliases: [1]}]", Kind::Value,
       "alias 'CAR' maps to two categories"},
      {"categories: [{name: car}, {name: bus, aliases: [Car, 1]}]", Kind::Value,
       "alias 'Car' maps to two categories"},
      {"categories: [{keypoints: ~}]", Kind::Key, "categories[0] has no 'name'"},
      {"categories: [{keypoints: ~, flip_pairs: ~, aliases: [a]}]", Kind::Key,
       "categories[0] has no 'name'"},
      {"categories: [car]", Kind::Type, "categories[0] must be a mapping, got str"},
      {"categories:", Kind::Type, "'categories' must be a list, got NoneType"},
      {"categories: {car: 1}", Kind::Type, "'categories' must be a list, got dict"},
      {"categories: [{name: person, keypoints: [nose, 3]}]", Kind::Value,
       "category 'person': keypoints[1] must be text, got int"},
      {"categories: [{name: person, keypoints: [~]}]", Kind::Value,
       "category 'person': keypoints[0] must be text, got NoneType"},
      {"categories: [{name: person, keypoints: [{a: 1}]}]", Kind::Value,
       "category 'person': keypoints[0] must be text, got dict"},
      {"categories: [{name: person, keypoints: [2020-01-01]}]", Kind::Value,
       "category 'person': keypoints[0] must be text, got date"},
      {"tags:", Kind::Type, "'tags' must be a list, got NoneType"},
      {"tags: [{aliases: [x]}]", Kind::Key, "tags[0] has no 'name'"},
      {"tags: [{name: on}]", Kind::Type, "tags[0]: name must be a string, got bool"},
      {"tags: [night]", Kind::Type, "tags[0] must be a mapping, got str"},
      {"", Kind::Type, "taxonomy spec must be a mapping, got NoneType"},
      {"[categories]", Kind::Type, "taxonomy spec must be a mapping, got list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    switch (c.kind) {
      case Kind::Value:
        EXPECT_ERROR(from_text(c.yaml), ValueError, c.message);
        break;
      case Kind::Type:
        EXPECT_ERROR(from_text(c.yaml), TypeError, c.message);
        break;
      case Kind::Key:
        EXPECT_ERROR(from_text(c.yaml), KeyError, c.message);
        break;
    }
  }
}

TEST(Taxonomy, AcceptsRepeatsWithinOneEntry) {
  // Repeats inside one entry are accepted, including the entry's own name in another case.
  // Keypoint names are not checked for repeats or emptiness, and sigmas are taken as given even
  // when negative.
  Taxonomy tax = from_text(R"(
categories:
  - {name: car, aliases: [Car, ' CAR', auto, auto], keypoints: [x, x, ''], flip_pairs: [[0, 2]]}
  - {name: lane, keypoints: [a], is_polyline: true, kpt_sigmas: [-3]}
tags: [{name: wet}, {name: rain, aliases: [WET]}, {name: fog, aliases: [fog]}]
)");
  EXPECT_EQ(tax.category_id("auto"), 0);
  EXPECT_EQ(tax.kpt_sigmas(1), std::vector<float>{-3.0f});
  // A label held by an earlier tag passes to the later one; both tags count.
  EXPECT_EQ(tax.tag_id("wet"), 1);
  EXPECT_EQ(tax.num_tags(), 3);
  // Tag 0 keeps its name even though that label now resolves to tag 1.
  EXPECT_EQ(tax.tags()[0]["name"], "wet");
}

struct SigmaCase {
  const char* entry;
  bool has_key;
  std::vector<float> sigmas;
};

TEST(Taxonomy, KeypointSigmaDefaults) {
  // With keypoints, a missing, null or empty sigma list defaults to 0.05 each, and a given list is
  // kept even if its length differs. A null list without keypoints leaves the key present with no
  // values. Only an entry with neither the key nor keypoints lacks the key.
  const SigmaCase cases[] = {
      {"{name: p, keypoints: [a, b, c]}", true, {0.05f, 0.05f, 0.05f}},
      {"{name: p, keypoints: [a, b, c], kpt_sigmas: ~}", true, {0.05f, 0.05f, 0.05f}},
      {"{name: p, keypoints: [a, b, c], kpt_sigmas: []}", true, {0.05f, 0.05f, 0.05f}},
      {"{name: p, keypoints: [a, b, c], kpt_sigmas: [0.1, 0.2]}", true, {0.1f, 0.2f}},
      {"{name: p, kpt_sigmas: [0.3]}", true, {0.3f}},
      {"{name: p, kpt_sigmas: ~}", true, {}},
      {"{name: p}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Taxonomy tax = from_text(std::string("categories: [") + c.entry + "]");
    EXPECT_EQ(tax.categories()[0].contains("kpt_sigmas"), c.has_key);
    EXPECT_EQ(tax.kpt_sigmas(0), c.sigmas);
  }
}

// A malformed sigma list does not stop the label space from loading; the
// typed read of the sigmas raises, and copies keep that behaviour.
TEST(Taxonomy, MalformedSigmasRaiseWhenRead) {
  Taxonomy tax = from_text("categories: [{name: a, kpt_sigmas: 0.1}, {name: b, kpt_sigmas: [x]}]");
  const Taxonomy copy = tax;
  for (const Taxonomy* t : {static_cast<const Taxonomy*>(&tax), &copy}) {
    EXPECT_ERROR(t->kpt_sigmas(0), TypeError, "category 'a': kpt_sigmas must be a list, got float");
    // A list holding a non-number raises ValueError rather than TypeError. is_polyline still reads
    // false for an entry without the flag.
    EXPECT_THROW(t->kpt_sigmas(1), ValueError);
    EXPECT_FALSE(t->is_polyline(1));
  }
}

TEST(Taxonomy, FlipIndex) {
  Taxonomy tax = from_text(R"(
categories:
  - {name: a, keypoints: [p, q, r, s], flip_pairs: [[1, 2]]}
  - {name: b, keypoints: [p, q, r, s], flip_pairs: [[3, 0], [1, 2]]}
  - {name: c}
)");
  // Pairs swap entries of the identity permutation in either order. A category without keypoints
  // gives an empty index.
  EXPECT_EQ(tax.flip_index(0), (Ids{0, 2, 1, 3}));
  EXPECT_EQ(tax.flip_index(1), (Ids{3, 2, 1, 0}));
  EXPECT_EQ(tax.flip_index(2), Ids{});
}

TEST(Taxonomy, IdsOutOfRangeRaiseIndexError) {
  Taxonomy tax = from_text("categories: [{name: a}]");
  // Each per-category query accepts only ids 0 to num_categories - 1, and -1 is rejected rather
  // than counting from the end.
  const std::vector<std::function<void(std::int64_t)>> queries = {
      [&](std::int64_t id) { tax.flip_index(id); },
      [&](std::int64_t id) { tax.kpt_names(id); },
      [&](std::int64_t id) { tax.kpt_sigmas(id); },
      [&](std::int64_t id) { tax.is_polyline(id); },
  };
  for (const auto& query : queries) {
    EXPECT_NO_THROW(query(0));
    for (std::int64_t id : {std::int64_t{1}, std::int64_t{-1}})
      EXPECT_THROW(query(id), IndexError) << id;
  }
}

TEST(Taxonomy, UnknownLabels) {
  Taxonomy strict = from_text(EXAMPLE);
  const char* const unknown_dog =
      "unknown category label 'dog' (a.xml image 'x.jpg'); add it (or an alias) to "
      "taxonomy.yaml, or pass ignore_unknown";
  // The context is shown in parentheses, empty when omitted. Labels are quoted as in the spec
  // errors.
  EXPECT_ERROR(strict.category_id("dog", "a.xml image 'x.jpg'"), data::UnknownLabelError,
               unknown_dog);
  // A key handler catches it too.
  EXPECT_ERROR(strict.category_id("dog", "a.xml image 'x.jpg'"), KeyError, unknown_dog);
  EXPECT_ERROR(strict.tag_id("it's"), data::UnknownLabelError,
               "unknown tag label \"it's\" (); add it (or an alias) to taxonomy.yaml, or pass "
               "ignore_unknown");

  Taxonomy lenient = from_text(EXAMPLE, true);
  // Lenient lookups return no id and count the raw label under "category:" or "tag:" without
  // normalising. So "Dog", "dog" and "rain " are separate keys, and known labels are not counted.
  EXPECT_EQ(lenient.category_id("Dog"), std::nullopt);
  EXPECT_EQ(lenient.category_id("dog"), std::nullopt);
  EXPECT_EQ(lenient.category_id("dog"), std::nullopt);
  EXPECT_EQ(lenient.tag_id("rain "), std::nullopt);
  EXPECT_EQ(lenient.category_id("person"), 0);
  const std::map<std::string, std::int64_t> expected{
      {"category:Dog", 1}, {"category:dog", 2}, {"tag:rain ", 1}};
  EXPECT_EQ(lenient.unknown_counts(), expected);
  // A copy carries the counts gathered so far.
  EXPECT_EQ(Taxonomy(lenient).unknown_counts(), expected);
}

TEST(Taxonomy, CountsUnknownLabelsFromSeveralThreads) {
  Taxonomy tax = from_text(EXAMPLE, true);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      // 4 threads x 500 lookups must total exactly 2000, so no increment is lost when threads
      // count at once.
      for (int i = 0; i < 500; ++i) tax.category_id("cat");
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(tax.unknown_counts().at("category:cat"), 2000);
}

TEST(Taxonomy, SpecDictRoundTrips) {
  const json spec = utils::load_yaml_text(R"(
version: 3
categories:
  - {name: person, keypoints: [a, b], flip_pairs: [[0, 1]], colour: red, is_polyline: ~}
  - {name: lane, is_polyline: true, kpt_sigmas: [0.2]}
tags: [{name: night, source: cam}]
)");
  const json before = spec;
  // The constructor reads the spec without changing it.
  Taxonomy tax(spec);
  EXPECT_EQ(spec, before);  // the caller's document is not changed
  // spec_dict keeps unknown entry keys such as colour and source, and keeps a null is_polyline. It
  // drops top-level keys such as version and appends the defaults.
  const json dict = tax.spec_dict();
  EXPECT_EQ(
      dict.dump(),
      R"({"categories":[{"name":"person","keypoints":["a","b"],"flip_pairs":[[0,1]],"colour":"red",)"
      R"("is_polyline":null,"aliases":[],"kpt_sigmas":[0.05,0.05]},)"
      R"({"name":"lane","is_polyline":true,"kpt_sigmas":[0.2],"aliases":[],"keypoints":[],"flip_pairs":[]}],)"
      R"("tags":[{"name":"night","source":"cam","aliases":[]}]})");
  // A null is_polyline reads as false.
  EXPECT_FALSE(tax.is_polyline(0));
  // Feeding spec_dict back in yields the same dict, so the normalised form is a fixed point.
  Taxonomy again(dict, true);
  EXPECT_EQ(again.spec_dict(), dict);
  EXPECT_EQ(again.categories(), tax.categories());
  EXPECT_EQ(again.tags(), tax.tags());
  EXPECT_TRUE(again.ignore_unknown());
  for (const char* label : {"person", "lane"})
    EXPECT_EQ(again.category_id(label), tax.category_id(label));
}

TEST(Taxonomy, EmptySpec) {
  // An empty object has no categories or tags, yet spec_dict still writes both lists.
  Taxonomy tax(json::object());
  EXPECT_EQ(tax.num_categories(), 0);
  EXPECT_EQ(tax.num_tags(), 0);
  EXPECT_TRUE(tax.empty_tags().empty());
  EXPECT_EQ(tax.spec_dict().dump(), R"({"categories":[],"tags":[]})");
}

TEST(Taxonomy, FromYaml) {
  const std::string empty = (test::test_dir("taxonomy") / "empty_taxonomy.yaml").string();
  std::ofstream(empty).close();
  // An empty file loads as null, which is not a mapping, hence TypeError. A missing file raises
  // OSError.
  EXPECT_THROW(Taxonomy::from_yaml(empty), TypeError);
  EXPECT_THROW(Taxonomy::from_yaml(empty + ".missing"), OSError);

  // The shipped config is expected to resolve Pedestrian to category 0 with 17 keypoints, flip
  // keypoint 1 with 2, and define 'lane line' as a polyline category.
  Taxonomy tax =
      Taxonomy::from_yaml(std::string(NEMRAK_FIXTURES) + "/../../configs/taxonomy.yaml", true);
  EXPECT_TRUE(tax.ignore_unknown());
  EXPECT_EQ(tax.category_id("Pedestrian"), 0);
  EXPECT_EQ(tax.kpt_names(0).size(), 17u);
  EXPECT_EQ(tax.kpt_sigmas(0).size(), 17u);
  EXPECT_EQ(tax.flip_index(0)[1], 2);
  EXPECT_TRUE(tax.is_polyline(tax.category_id("lane line").value()));
  // empty_tags gives one zero per tag.
  std::vector<float> tags = tax.empty_tags();
  EXPECT_EQ(tags, std::vector<float>(static_cast<std::size_t>(tax.num_tags()), 0.0f));
}

}  // namespace
}  // namespace nemrak::data
