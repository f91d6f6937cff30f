// The benchmark-input generator: it writes what the benchmarks read (files,
// array types and shapes, XML the readers accept) and a seed names one set of
// bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <numeric>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "label_spaces.hpp"
#include "nemrak/data/parsers/pascal_doc.hpp"
#include "nemrak/data/parsers/vexa_xml.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/npy.hpp"
#include "nemrak/utils/warn.hpp"
#include "output_dir.hpp"
#include "sha256.hpp"

namespace {

namespace fs = std::filesystem;
using nemrak::data::Taxonomy;
using nemrak::utils::NpyArray;
using nemrak::utils::read_npy;
using json = nlohmann::ordered_json;

// The generator's exit status for `args` (its output goes to `log`).
int run_generator(const std::string& args, const fs::path& log) {
  // The generator's path is a string literal macro, so it joins the quotes at compile time. `args`
  // is pasted in as is, so callers must quote any path inside it. Both stdout and stderr go to
  // `log`, which the tests read back for failures and messages.
  const std::string command =
      "\"" NEMRAK_BENCH_INPUTS "\" " + args + " > \"" + log.string() + "\" 2>&1";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not the exit code. A run that did not exit normally, such
  // as one killed by a signal, maps to -1, which no test expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  // Reads the whole file in binary. A file that cannot be opened gives an empty string rather than
  // an error.
  return {std::istreambuf_iterator<char>(file), {}};
}

// Relative paths of every file under `dir`, sorted.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Only regular files count, and generic_string uses '/' on every platform, so two trees
    // holding the same files give equal lists.
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).generic_string());
  }
  // Sorting removes the directory iterator's unspecified order, which the byte-for-byte comparison
  // of two sets relies on.
  std::sort(out.begin(), out.end());
  return out;
}

// One small set (seed 3), written once for the whole suite.
class BenchInputs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The log is written beside the set, not inside it, so it never appears in files_under(dir_)
    // when two sets are compared.
    dir_ = nemrak::test::fresh_test_dir("bench_inputs", "seed3");
    // A failure here ends set-up before the manifest is parsed and prints the generator's log.
    // Every test in the suite then reads from dir_ and manifest_.
    ASSERT_EQ(
        run_generator("\"" + dir_.string() + "\" --scale small --seed 3", dir_.string() + ".log"),
        0)
        << read_bytes(dir_.string() + ".log");
    manifest_ = json::parse(std::ifstream(dir_ / "manifest.json"));
  }

  // `rel` is relative to the set's directory, e.g. "head/anchors.npy".
  static NpyArray npy(const std::string& rel) { return read_npy((dir_ / rel).string()); }

  // Shared by all tests of the suite. Only the rerun test runs the generator on this directory
  // again, and it expects nothing to be rewritten.
  static inline fs::path dir_;
  static inline json manifest_;
};

TEST_F(BenchInputs, ArraysHaveTheTypesAndShapesTheBenchmarksRead) {
  // -1: a count that depends on the draws (objects, polylines, vertices).
  struct Case {
    const char* path;
    const char* dtype;
    std::vector<std::int64_t> shape;
  };
  // Shapes lead with the image axis: polygons are 4 images × 20 objects × 16 vertices × (x, y). An
  // offsets array for 12 images of 15 polygons holds 12 * 15 + 1 = 181 entries, the extra one
  // closing the last polygon.
  const Case cases[] = {
      {"images/polygons.npy", "<f4", {4, 20, 16, 2}},
      {"images/boxes.npy", "<f4", {4, 20, 4}},
      {"images/classes.npy", "<i4", {4, 20}},
      {"images/aug_params.npy", "<f8", {4, 7}},
      {"head/head.npy", "<f4", {2, 8400, 24}},
      {"head/anchors.npy", "<f4", {8400, 3}},
      {"maskeval/gt_poly_xy.npy", "<i4", {-1, 2}},
      {"maskeval/gt_poly_off.npy", "<i8", {12 * 15 + 1}},
      {"maskeval/pred_poly_xy.npy", "<i4", {-1, 2}},
      {"maskeval/pred_poly_off.npy", "<i8", {12 * 20 + 1}},
      {"maskeval/gt_classes.npy", "<i4", {12, 15}},
      {"maskeval/pred_classes.npy", "<i4", {12, 20}},
      {"maskeval/pred_scores.npy", "<f4", {12, 20}},
      {"collate/n_obj.npy", "<i4", {48}},
      {"collate/n_line.npy", "<i4", {48}},
      {"collate/boxes.npy", "<f4", {-1, 4}},
      {"collate/classes.npy", "<i8", {-1}},
      {"collate/mask_rects.npy", "<i4", {-1, 4}},
      {"collate/keypoints.npy", "<f4", {-1, 17, 3}},
      {"collate/polylines.npy", "<f4", {-1, 16, 2}},
      {"collate/tags.npy", "<f4", {48, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const NpyArray a = npy(c.path);
    EXPECT_EQ(a.dtype, c.dtype);
    // The rank must match before any axis is indexed. Axes given as -1 are skipped.
    ASSERT_EQ(a.shape.size(), c.shape.size());
    for (std::size_t d = 0; d < c.shape.size(); ++d) {
      if (c.shape[d] >= 0) {
        EXPECT_EQ(a.shape[d], c.shape[d]) << "axis " << d;
      }
    }
  }
  // Rows concatenated per image add up to the per-image counts.
  const NpyArray n_obj = npy("collate/n_obj.npy"), n_line = npy("collate/n_line.npy");
  // The sums start from int 0, so they are int. 48 is the image count fixed by n_obj's shape
  // above.
  const auto objects = std::accumulate(n_obj.as<std::int32_t>(), n_obj.as<std::int32_t>() + 48, 0);
  const auto lines = std::accumulate(n_line.as<std::int32_t>(), n_line.as<std::int32_t>() + 48, 0);
  EXPECT_GT(objects, 0);
  for (const char* rows : {"collate/boxes.npy", "collate/classes.npy", "collate/mask_rects.npy",
                           "collate/keypoints.npy"}) {
    // Each per-object array holds one row per object across all 48 images, so its first axis
    // equals the summed n_obj. Polylines follow n_line instead.
    EXPECT_EQ(npy(rows).shape[0], objects) << rows;
  }
  EXPECT_EQ(npy("collate/polylines.npy").shape[0], lines);
  // CSR offsets run from 0 to the vertex count without stepping back.
  for (const std::string set : {"gt", "pred"}) {
    const NpyArray off = npy("maskeval/" + set + "_poly_off.npy");
    const std::int64_t* o = off.as<std::int64_t>();
    EXPECT_EQ(o[0], 0);
    // is_sorted allows equal neighbours, so an empty polygon (two equal offsets) passes; only a
    // decrease fails.
    EXPECT_TRUE(std::is_sorted(o, o + off.size())) << set;
    // The last offset is the total vertex count, which is the row count of the matching xy array.
    EXPECT_EQ(o[off.size() - 1], npy("maskeval/" + set + "_poly_xy.npy").shape[0]) << set;
  }
}

TEST_F(BenchInputs, ValuesSuitTheWorkTheBenchmarksDo) {
  // Box distances must be positive: the decoder benchmark inverts a softplus.
  const NpyArray head = npy("head/head.npy");
  const float* h = head.as<float>();
  // Each of the 2 × 8400 rows holds 24 values, and its first 4 are the box distances. head.size()
  // / 24 counts the rows of both images.
  for (std::int64_t row = 0; row < head.size() / 24; ++row) {
    ASSERT_GT(*std::min_element(h + row * 24, h + row * 24 + 4), 0.0f) << "anchor row " << row;
  }
  // Anchors: 80 x 80 of stride 8, then 40 x 40 of 16, then 20 x 20 of 32, row-major.
  const NpyArray anchors = npy("head/anchors.npy");
  const float* a = anchors.as<float>();
  // Each anchor is (x, y, stride), with x and y at cell centres, (col + 0.5) * stride. Index 0 is
  // (4, 4, 8). Index 81 is row 1, column 1 of the 80-wide grid, giving (12, 12, 8). Index 6400 =
  // 80 * 80 opens the stride-16 grid at (8, 8). Index 8399 is the last of 6400 + 1600 + 400,
  // column and row 19 of the stride-32 grid: 19.5 * 32 = 624.
  EXPECT_EQ(std::vector<float>(a, a + 3), (std::vector<float>{4, 4, 8}));
  EXPECT_EQ(std::vector<float>(a + 3 * 81, a + 3 * 82), (std::vector<float>{12, 12, 8}));
  EXPECT_EQ(std::vector<float>(a + 3 * 6400, a + 3 * 6401), (std::vector<float>{8, 8, 16}));
  EXPECT_EQ(std::vector<float>(a + 3 * 8399, a + 3 * 8400), (std::vector<float>{624, 624, 32}));
  // Boxes enclose their polygons exactly; vertices are whole pixels inside the image.
  const NpyArray polys = npy("images/polygons.npy"), boxes = npy("images/boxes.npy");
  for (std::int64_t k = 0; k < 4 * 20; ++k) {
    // Each object's polygon is 16 (x, y) pairs, or 32 floats, so v % 2 picks the running x or y
    // bound.
    const float* p = polys.as<float>() + k * 32;
    float lo[2] = {1e9f, 1e9f}, hi[2] = {-1e9f, -1e9f};
    for (int v = 0; v < 32; ++v) {
      // A value equal to its rounding has no fraction, so it is a whole pixel.
      ASSERT_EQ(p[v], std::round(p[v]));
      lo[v % 2] = std::min(lo[v % 2], p[v]);
      hi[v % 2] = std::max(hi[v % 2], p[v]);
    }
    const float* b = boxes.as<float>() + k * 4;
    // The box is (x_min, y_min, x_max, y_max) of the vertices, compared exactly as floats.
    EXPECT_EQ(std::vector<float>(b, b + 4), (std::vector<float>{lo[0], lo[1], hi[0], hi[1]}));
    EXPECT_GE(lo[0], 0);
    EXPECT_GE(lo[1], 0);
    EXPECT_LE(hi[0], 1280);
    EXPECT_LE(hi[1], 720);
  }
  // Mask rectangles lie on the 320 x 320 grid and hold at least one cell.
  const NpyArray rects = npy("collate/mask_rects.npy");
  for (std::int64_t r = 0; r < rects.shape[0]; ++r) {
    const std::int32_t* q = rects.as<std::int32_t>() + 4 * r;
    // Rectangles are half-open (x0, y0, x1, y1). x0 < x1 and y0 < y1 give at least one cell, and
    // the far edges may equal 320.
    EXPECT_TRUE(0 <= q[0] && q[0] < q[2] && q[2] <= 320 && 0 <= q[1] && q[1] < q[3] && q[3] <= 320)
        << "rect " << r;
  }
}

TEST_F(BenchInputs, ImagesArePngsOfTheAnnotatedSize) {
  for (const char* name : {"img_000.png", "img_001.png", "img_002.png", "img_003.png"}) {
    // IMREAD_UNCHANGED keeps the stored channels, so CV_8UC3 checks that the file itself holds
    // 8-bit three-channel pixels. An unreadable file gives an empty Mat and fails on the size.
    const cv::Mat img = cv::imread((dir_ / "images" / name).string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(img.cols, 1280) << name;
    EXPECT_EQ(img.rows, 720) << name;
    EXPECT_EQ(img.type(), CV_8UC3) << name;
  }
  // There are exactly four images: the name after the last must not exist.
  EXPECT_FALSE(fs::exists(dir_ / "images" / "img_004.png"));
}

TEST_F(BenchInputs, XmlSourcesReadWithTheManifestVocabularies) {
  // Rotated boxes and grouped shapes draw the reader's counted warnings, as real exports do.
  const auto previous = nemrak::set_warning_handler([](const std::string&) {});
  const auto images = nemrak::data::parsers::parse_vexa(
      (dir_ / "annotations.xml").string(), Taxonomy(nemrak::bench::xml_label_space(manifest_)),
      (dir_ / "images").string());
  nemrak::set_warning_handler(previous);
  // 40 agrees with the manifest's sizes.xml_images, which the manifest test checks.
  ASSERT_EQ(images.size(), 40u);
  std::size_t keypoints = 0, polylines = 0, polygons = 0, tagged = 0;
  for (const auto& rec : images) {
    EXPECT_EQ(rec.width, 1280);
    EXPECT_EQ(rec.height, 720);
    // An image counts as tagged when it has a tag vector with at least one value of 1. The bool
    // adds 0 or 1.
    tagged += rec.tags && std::count(rec.tags->begin(), rec.tags->end(), 1.0f) > 0;
    for (const auto& inst : rec.instances) {
      keypoints += inst.keypoints.has_value();
      polylines += inst.polyline.has_value();
      // polygon is a list of rings, so an empty list means the instance has no polygon.
      polygons += !inst.polygon.empty();
    }
  }
  EXPECT_GT(keypoints, 0u);
  EXPECT_GT(polylines, 0u);
  EXPECT_GT(polygons, 0u);
  EXPECT_GT(tagged, 0u);

  const auto files = nemrak::data::parsers::parse_voc(
      (dir_ / "voc").string(), Taxonomy(nemrak::bench::voc_label_space(manifest_)),
      (dir_ / "images").string());
  ASSERT_EQ(files.size(), 20u);
  // The VOC set is 20 files with 10 objects each.
  for (const auto& rec : files) EXPECT_EQ(rec.instances.size(), 10u) << rec.image_id;
}

TEST_F(BenchInputs, ManifestNamesTheSetAndDigestsEachGroup) {
  EXPECT_EQ(manifest_["version"], 1);
  EXPECT_EQ(manifest_["seed"], 3);
  EXPECT_EQ(manifest_["scale"], "small");
  EXPECT_EQ(manifest_["sizes"]["xml_images"], 40);
  const std::vector<std::string> groups = {"xml", "voc", "images", "head", "maskeval", "collate"};
  std::vector<std::string> listed;
  // ordered_json keeps keys in file order, so comparing `listed` with `groups` checks both the
  // names and their order.
  for (const auto& [name, group] : manifest_["groups"].items()) {
    listed.push_back(name);
    // A SHA-256 digest written in hex is 64 characters.
    EXPECT_EQ(group["sha256"].get<std::string>().size(), 64u) << name;
    EXPECT_GT(group["bytes"].get<std::int64_t>(), 0) << name;
  }
  EXPECT_EQ(listed, groups);
}

TEST_F(BenchInputs, SameSeedWritesTheSameBytes) {
  const fs::path again = nemrak::test::fresh_test_dir("bench_inputs", "seed3_again");
  ASSERT_EQ(
      run_generator("\"" + again.string() + "\" --scale small --seed 3", again.string() + ".log"),
      0);
  const auto files = files_under(dir_);
  // Both sets must hold the same relative file names before each file is compared byte for byte.
  ASSERT_EQ(files_under(again), files);
  for (const auto& rel : files)
    EXPECT_TRUE(read_bytes(dir_ / rel) == read_bytes(again / rel)) << rel;
  // Another seed draws other inputs.
  const fs::path other = nemrak::test::fresh_test_dir("bench_inputs", "seed4");
  ASSERT_EQ(
      run_generator("\"" + other.string() + "\" --scale small --seed 4", other.string() + ".log"),
      0);
  const json digests = json::parse(std::ifstream(other / "manifest.json"))["groups"];
  // Every group's digest must change with the seed, not just one of them.
  for (const auto& [name, group] : manifest_["groups"].items()) {
    EXPECT_NE(group["sha256"], digests[name]["sha256"]) << name;
  }
}

TEST_F(BenchInputs, CompleteSetIsKeptUnlessForced) {
  const fs::path log = dir_.string() + ".rerun.log";
  // The manifest's write time is recorded to show that the rerun rewrote nothing.
  const auto stamp = fs::last_write_time(dir_ / "manifest.json");
  ASSERT_EQ(run_generator("\"" + dir_.string() + "\" --scale small --seed 3", log), 0);
  // Without a force option, the generator finds the set complete, reports "already complete" and
  // still exits with 0.
  EXPECT_NE(read_bytes(log).find("already complete"), std::string::npos) << read_bytes(log);
  EXPECT_EQ(fs::last_write_time(dir_ / "manifest.json"), stamp);
}

TEST(BenchInputsGenerator, DigestsAreSha256) {
  struct Case {
    std::string text;
    const char* digest;
  };
  // The last case, a million bytes, runs through many 64-byte blocks and crosses block edges at
  // many piece boundaries.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    nemrak::bench::inputs::Sha256 sha;
    // Fed in uneven pieces: blocks must not depend on how the bytes arrive.
    for (std::size_t at = 0, step = 1; at < c.text.size(); at += step, step = step * 3 % 97 + 1)
      sha.update(std::string_view(c.text).substr(at, step));
    // The expected digests are lowercase, so hex_digest must write lowercase hex.
    EXPECT_EQ(sha.hex_digest(), c.digest) << c.text.size() << " bytes";
  }
}

TEST(BenchInputsGenerator, RefusesBadArguments) {
  const fs::path dir = nemrak::test::fresh_test_dir("bench_inputs");
  // Each argument list must make the generator exit with status 2.
  for (const char* args : {"--scale huge", "--seed 4294967291", "--bogus"}) {
    EXPECT_EQ(run_generator("\"" + (dir / "set").string() + "\" " + args, dir / "log"), 2) << args;
    // A refused run must leave no manifest in the set directory.
    EXPECT_FALSE(fs::exists(dir / "set" / "manifest.json")) << args;
  }
}

}  // namespace
