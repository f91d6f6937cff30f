/*
 * Checks the YAML loader against golden cases and its limits. canon renders a loaded value in the
 * typed text the golden script writes for PyYAML's result. loaded turns any ValueError into
 * "error" after checking that the message begins with the file name. The other tests cover file
 * errors, refusal of repeated keys on request, unsupported tags and cycles, expansion bombs,
 * oversized integers, and the special text kept for timestamps and big integers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "expect_error.hpp"
#include "golden/yaml_cases.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/yaml.hpp"
#include "output_dir.hpp"

namespace nemrak::utils {
namespace {

using json = nlohmann::ordered_json;

// The canonical text the golden script writes for PyYAML's result.
std::string canon(const json& v) {
  // Timestamps and big integers are held as binary values that carry their source text. The
  // subtype picks out big integers; any other text containing a 'T' is labelled datetime, and the
  // rest date.
  if (auto text = yaml_special_text(v)) {
    if (v.get_binary().subtype() == YAML_BIGINT) return "int:" + *text;
    return (text->find('T') == std::string::npos ? "date:" : "datetime:") + *text;
  }
  switch (v.type()) {
    case json::value_t::null:
      return "None";
    case json::value_t::boolean:
      return v.get<bool>() ? "bool:True" : "bool:False";
    case json::value_t::number_integer:
      return "int:" + std::to_string(v.get<std::int64_t>());
    case json::value_t::number_float:
      return "float:" + repr_float(v.get<double>());
    case json::value_t::string:
      return "str:" + repr_str(v.get<std::string>());
    case json::value_t::array: {
      std::string out = "[";
      // Elements are joined by ", " with no trailing separator, so a list of 1 and 2 gives
      // "[int:1, int:2]".
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + canon(v[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        // ordered_json keeps keys in document order, matching a Python dict, and each key is
        // rendered as a str.
        out += (first ? "str:" : ", str:") + repr_str(key) + ": " + canon(value);
        first = false;
      }
      return out + "}";
    }
    default:
      return "unexpected";
  }
}

std::string loaded(std::string_view text) {
  try {
    return canon(load_yaml_text(text, "doc.yaml"));
  } catch (const ValueError& e) {
    // rfind at position 0 matches only a prefix, so every load error must begin with the given
    // name.
    EXPECT_EQ(std::string(e.what()).rfind("doc.yaml: ", 0), 0u) << e.what();
    return "error";
  }
}

TEST(LoadYaml, TypesAsPyYamlSafeLoad) {
  for (const auto& c : YAML_CASES) EXPECT_EQ(loaded(c.text), c.expected) << "document: " << c.text;
}

TEST(LoadYaml, FileErrorsNameThePath) {
  EXPECT_THROW(load_yaml(std::string(NEMRAK_TEST_OUTPUT) + "/no/such.yaml"), OSError);
  // A directory is an OSError too, not a parse error.
  EXPECT_THROW(load_yaml(NEMRAK_TEST_OUTPUT), OSError);
  const std::string path = (test::test_dir("yaml") / "two_docs.yaml").string();
  // Two documents in one stream give a ValueError that names the full path.
  std::ofstream(path) << "a: 1\n---\nb: 2\n";
  EXPECT_ERROR(load_yaml(path), ValueError, path + ": expected a single document in the stream");
}

TEST(LoadYaml, RepeatedKeysAreRefusedOnRequest) {
  // Repeated keys are refused only with this option, and the message gives the key's path, as in
  // 's[1].y'.
  const YamlOptions strict{.refuse_repeated_keys = true};
  const struct {
    const char* text;
    const char* message;  // empty: accepted
  } cases[] = {
      {"a: 1\nb: 2\na: 3\n", "doc.yaml: line 3, column 1: repeated key 'a'"},
      {"train:\n  lr0: 1\n  lr0: 2\n", "doc.yaml: line 3, column 3: repeated key 'train.lr0'"},
      {"s: [{x: 1}, {y: 1, y: 2}]", "doc.yaml: line 1, column 20: repeated key 's[1].y'"},
      {"1: a\n1: b\n", "doc.yaml: line 2, column 1: repeated key '1'"},
      // A merged mapping's keys are overridden by the mapping's own, by design.
      {"b: &b {x: 1}\nc: {<<: *b, x: 2}\n", ""},
      {"a: {x: 1}\nb: {x: 1}\n", ""},
  };
  for (const auto& c : cases) {
    if (*c.message == '\0') {
      EXPECT_NO_THROW(load_yaml_text(c.text, "doc.yaml", strict)) << c.text;
    } else {
      EXPECT_ERROR(load_yaml_text(c.text, "doc.yaml", strict), ValueError, c.message);
    }
  }
  // By default the last value wins, as for every other YAML file.
  EXPECT_EQ(load_yaml_text("a: 1\na: 3\n").dump(), R"({"a":3})");
}

// The last text aliases a list from inside itself, a cycle with no finite JSON form.
TEST(LoadYaml, RejectsUnsupportedTagsAndCycles) {
  // Standard tags without a JSON form are refused rather than guessed.
  for (const char* text : {"!!binary aGk=", "!!set {a, b}", "!!omap [{a: 1}]", "a: &x [*x]"})
    EXPECT_EQ(loaded(text), "error") << text;
}

std::string repeated(const std::string& item, int n, const char* separator = ", ") {
  std::string out;
  // Joins n copies of item; n = 3 gives "x, x, x".
  for (int i = 0; i < n; ++i) out += (i ? separator : "") + item;
  return out;
}

// Ten references per level, nine levels: about 10^9 nodes once expanded.
std::string alias_bomb() {
  // Level i holds ten aliases of level i-1, so it expands to 10^(i+1) scalars.
  std::string doc = "l0: &l0 [" + repeated("x", 10) + "]\n";
  for (int i = 1; i < 9; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + repeated(prev, 10) + "]\n";
  }
  return doc;
}

std::string merge_bomb() {
  // Same growth through merge keys: each level merges ten copies of the level below.
  std::string doc = "l0: &l0 {x: 1}\n";
  for (int i = 1; i < 9; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [" + repeated(prev, 10) +
           "]}\n";
  }
  return doc;
}

TEST(LoadYaml, ExpansionBombsAreRefusedBeforeExpanding) {
  for (const std::string& doc : {alias_bomb(), merge_bomb()}) {
    // Both documents fail with the same position and message, so the budget is judged on the
    // document as a whole.
    EXPECT_ERROR(load_yaml_text(doc, "bomb.yaml"), ValueError,
                 "bomb.yaml: line 1, column 1: the document expands to more than 100000 nodes "
                 "through aliases and merges");
  }
  // Sharing below the budget still expands in full.
  const json small = load_yaml_text("a: &a {x: 1}\nb: {<<: [*a, *a]}\nc: [*a, *a]");
  // Merging the same mapping twice still gives a single x.
  EXPECT_EQ(small["b"].dump(), R"({"x":1})");
  EXPECT_EQ(small["c"].size(), 2u);
}

TEST(LoadYaml, HugeScalarsAndMappingsStayCheap) {
  // The digit limit is checked on the text, and the error points at the number's own column 4.
  EXPECT_ERROR(load_yaml_text("a: " + std::string(100'000, '7'), "big.yaml"), ValueError,
               "big.yaml: line 1, column 4: integer of 100000 digits exceeds the limit of 4300 "
               "digits");
  std::string doc;
  // 100000 distinct keys must load in insertion order: first key k0, last value 99999.
  for (int i = 0; i < 100'000; ++i)
    doc += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  const json many = load_yaml_text(doc);
  ASSERT_EQ(many.size(), 100'000u);
  EXPECT_EQ(many.begin().key(), "k0");
  EXPECT_EQ(many.back(), 99'999);
}

TEST(LoadYaml, ReadsOnlyRegularFiles) {
  // Reading /dev/zero would never end, so it is refused as not a regular file.
  EXPECT_ERROR(load_yaml("/dev/zero"), OSError, "/dev/zero: not a regular file");
}

TEST(LoadYaml, SpecialTextOnlyForTimestampsAndBigInts) {
  EXPECT_EQ(yaml_special_text(load_yaml_text("2020-01-01")), "2020-01-01");
  EXPECT_EQ(yaml_special_text(load_yaml_text("99999999999999999999")), "99999999999999999999");
  // A quoted scalar stays a plain string with no special text.
  EXPECT_EQ(yaml_special_text(load_yaml_text("'2020-01-01'")), std::nullopt);
  // Binary data built without a YAML subtype yields no special text either.
  EXPECT_EQ(yaml_special_text(json::binary({1, 2})), std::nullopt);
}

}  // namespace
}  // namespace nemrak::utils
