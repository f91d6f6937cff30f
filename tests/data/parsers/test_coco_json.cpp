/*
 * Tests the COCO JSON reader against a fixture file and small generated files. The cases cover
 * image order, path and id building, clamping and dropping of bad geometry, the exact error text
 * for each malformed input, how the crowd flag is read, and how unknown categories are rejected or
 * counted. Each generated file goes into a fresh directory, and each error is matched as the file
 * path followed by the message.
 */
#include <gtest/gtest.h>

#include "data/parsers/parser_test_files.hpp"
#include "expect_error.hpp"
#include "nemrak/data/parsers/coco_json.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::data::parsers {
namespace {

// Categories take indexes in list order, car 0 and person 1, and "automobile" is an alias of car.
// Person's three named keypoints set how many keypoint triples a person annotation must have.
Taxonomy coco_taxonomy(bool ignore_unknown = false) {
  return Taxonomy(Taxonomy::json::parse(R"({
      "categories": [{"name": "car", "aliases": ["automobile"]},
                     {"name": "person", "keypoints": ["nose", "left_eye", "right_eye"]}]})"),
                  ignore_unknown);
}

TEST(ParseCoco, ReadsImagesInFileOrder) {
  // "/data/img/" is prefixed to each file_name to form image_path.
  const auto records = parse_coco(std::string(NEMRAK_FIXTURES) + "/sources/coco.json",
                                  coco_taxonomy(), "/data/img/");
  ASSERT_EQ(records.size(), 2u);

  // Records follow the file's image order, so sub/b comes before a.
  const ImageRecord& b = records[0];
  EXPECT_EQ(b.image_path, "/data/img/sub/b.jpg");
  // The id keeps the subdirectory but drops the extension.
  EXPECT_EQ(b.image_id, "sub/b");
  EXPECT_EQ(b.width, 100);
  EXPECT_EQ(b.height, 50);
  EXPECT_EQ(b.tags, std::nullopt);
  ASSERT_EQ(b.instances.size(), 1u);
  const Instance& person = b.instances[0];
  EXPECT_EQ(person.category_id, 1);
  EXPECT_EQ(person.box, (Box{10, 10, 30, 30}));
  EXPECT_TRUE(person.polygon.empty());
  // Keypoints are (x, y, visibility) triples, one per named keypoint in taxonomy order.
  EXPECT_EQ(person.keypoints, (Keypoints{{12, 14, 2}, {0, 0, 0}, {100, 16, 1}}));
  EXPECT_FALSE(person.ignore);

  const ImageRecord& a = records[1];
  EXPECT_EQ(a.image_id, "a");
  EXPECT_EQ(a.width, 20);
  ASSERT_EQ(a.instances.size(), 2u);
  const Instance& car = a.instances[0];
  EXPECT_EQ(car.category_id, 0);
  EXPECT_EQ(car.box, (Box{0, 1, 8, 10}));                       // clamped to the image
  EXPECT_EQ(car.polygon, (Rings{{{0, 0}, {20, 0}, {20, 5}}}));  // the 2-point ring is dropped
  EXPECT_EQ(car.keypoints, std::nullopt);
  EXPECT_EQ(car.polyline, std::nullopt);
  const Instance& crowd = a.instances[1];
  EXPECT_TRUE(crowd.ignore);
  EXPECT_EQ(crowd.box, (Box{2, 2, 6, 6}));
  EXPECT_TRUE(crowd.polygon.empty());  // run-length masks are not decoded
}

// Builds a file with one image (by default id 1, a.png, 20 × 10) and three categories; zebra (id
// 3) is absent from the taxonomy. `annotations` is pasted as the body of the annotations list, so
// an empty string gives none.
std::string coco(
    const std::string& annotations,
    const std::string& image = R"({"id": 1, "file_name": "a.png", "width": 20, "height": 10})") {
  return R"({"images": [)" + image +
         R"(], "categories": [{"id": 1, "name": "car"}, {"id": 2, "name": "person"}, {"id": 3, "name": "zebra"}], "annotations": [)" +
         annotations + "]}";
}

TEST(ParseCoco, RejectsMalformedFiles) {
  const std::string dir = test::fresh_dir("coco_bad");
  // In the non-finite case each number fits in a float, but 3e38 + 3e38 does not, so the far
  // corner overflows to infinity. The keypoint case gives 3 values where 3 keypoints need 9.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "the top level is not a JSON object"},
      {R"({"images": []})", "missing 'categories' list"},
      {R"({"categories": []})", "missing 'images' list"},
      {coco(R"({"id": 5, "image_id": 9, "category_id": 1, "bbox": [0, 0, 1, 1]})"),
       "annotation 5 refers to unknown image 9"},
      {coco(R"({"id": 5, "image_id": 1, "category_id": 8})"),
       "annotation 5 has unknown category_id 8"},
      {coco(R"({"id": 5, "image_id": 1, "category_id": 1, "bbox": [0, 0, 1]})"),
       "image 'a.png': bbox needs 4 numbers"},
      {coco(R"({"id": 5, "image_id": 1, "category_id": 1, "bbox": [0, 0, 1, "2"]})"),
       "image 'a.png': bbox holds a non-number"},
      {coco(R"({"id": 5, "image_id": 1, "category_id": 1, "bbox": [3e38, 0, 3e38, 1]})"),
       "image 'a.png' label 'car': non-finite bbox coordinates"},
      {coco(R"({"id": 5, "image_id": 1, "category_id": 1, "segmentation": [[0, 0, 1, 1, 2]]})"),
       "image 'a.png': polygon with an odd number of coordinates"},
      {coco(R"({"id": 5, "image_id": 1, "category_id": 1, "segmentation": "rle"})"),
       "image 'a.png': segmentation is neither polygons nor RLE"},
      {coco(R"({"id": 5, "image_id": 1, "category_id": 2, "keypoints": [1, 1, 2]})"),
       "image 'a.png': 3 keypoint values for category 'person' with 3 keypoints"},
      {coco(
           R"({"id": 5, "image_id": 1, "category_id": 2, "keypoints": [1, 1, 2, 1, 1, 3, 0, 0, 0]})"),
       "image 'a.png': keypoint visibility 3.0 is not 0, 1 or 2"},
      {coco("", R"({"id": 1, "file_name": "a.png", "height": 10})"), "image 'a.png' has no width"},
      {coco("", R"({"id": 1, "file_name": "a.png", "width": 0, "height": 10})"),
       "image 'a.png' has invalid width '0' (expected a positive integer)"},
      {coco(
           "",
           R"({"id": 1, "file_name": "a.png", "width": 2, "height": 2}, {"id": 1, "file_name": "b.png", "width": 2, "height": 2})"),
       "duplicate image id 1"},
      {coco("", R"({"id": 1, "width": 2, "height": 2})"), "image 1 has no 'file_name'"},
  };
  int n = 0;
  for (const auto& [text, message] : cases) {
    // Each case gets its own file, so the path prefix of the expected message names that file.
    const std::string path = test::write_file(dir, "bad" + std::to_string(n++) + ".json", text);
    SCOPED_TRACE(text);
    EXPECT_ERROR(parse_coco(path, coco_taxonomy(), "/img"), ValueError, path + ": " + message);
  }
  // A truncated document and a number too large for a double both fail in the JSON parser. Only
  // the prefix is matched because the parser's own text follows it.
  for (const char* text : {"{\"images\": [", "{\"images\": [1e999]}"}) {
    const std::string path = test::write_file(dir, "invalid.json", text);
    EXPECT_ERROR_STARTS(parse_coco(path, coco_taxonomy(), "/img"), ValueError,
                        path + ": invalid JSON: ");
  }
}

TEST(ParseCoco, CrowdFlagAsPythonCompares) {
  const std::string dir = test::fresh_dir("coco_crowd");
  const std::string path = test::write_file(
      dir, "crowd.json", coco(R"({"id": 1, "image_id": 1, "category_id": 1, "iscrowd": true},
              {"id": 2, "image_id": 1, "category_id": 1, "iscrowd": false},
              {"id": 3, "image_id": 1, "category_id": 1, "iscrowd": 1.0},
              {"id": 4, "image_id": 1, "category_id": 1, "iscrowd": "1"},
              {"id": 5, "image_id": 1, "category_id": 1, "iscrowd": 2})"));
  const auto records = parse_coco(path, coco_taxonomy(), "/img");
  std::vector<bool> ignore;
  for (const Instance& inst : records.at(0).instances) ignore.push_back(inst.ignore);
  // Only values equal to 1 mark a crowd: true and 1.0 do, while false, the string "1" and 2 do
  // not.
  EXPECT_EQ(ignore, (std::vector<bool>{true, false, true, false, false}));
}

TEST(ParseCoco, UnknownLabels) {
  const std::string dir = test::fresh_dir("coco_unknown");
  const std::string path = test::write_file(
      dir, "zebra.json", coco(R"({"id": 1, "image_id": 1, "category_id": 3, "bbox": [0, 0, 1, 1]},
              {"id": 2, "image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1]},
              {"id": 3, "image_id": 1, "category_id": 3, "bbox": [0, 0, 1, 1]})"));
  // With the strict taxonomy, the first zebra annotation raises an error naming the label and the
  // file.
  EXPECT_ERROR(parse_coco(path, coco_taxonomy(), "/img"), data::UnknownLabelError,
               "unknown category label 'zebra' (" + path +
                   "); add it (or an alias) to taxonomy.yaml, or pass ignore_unknown");
  // The lenient taxonomy is held in a variable because it collects the counts of skipped labels.
  const Taxonomy lenient = coco_taxonomy(true);
  const auto records = parse_coco(path, lenient, "/img");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].instances.size(), 1u);
  // Both zebra annotations are dropped and counted under "category:zebra", and the car annotation
  // remains.
  EXPECT_EQ(lenient.unknown_counts(), (std::map<std::string, std::int64_t>{{"category:zebra", 2}}));
}

}  // namespace
}  // namespace nemrak::data::parsers
