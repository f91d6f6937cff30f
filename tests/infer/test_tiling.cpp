/*
 * Tests tiled inference for large images. plan_tiles lays an overlapping grid of crops,
 * auto_tile_size picks a tile from the training size, and tiled_predict runs a predictor on each
 * crop and optionally on the whole image. Each crop's detections are shifted back to image
 * coordinates by shift_detection. Detections cut by an interior tile side, as found by
 * edge_clipped, get a lower ranking key, and nms_class_aware merges everything per class by that
 * key and then strips it. A scripted predictor records every call and returns canned results per
 * crop origin, so the tests can check the calls, the merge order and the failures.
 */
#include "nemrak/infer/tiling.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "expect_error.hpp"
#include "infer/tiling_detail.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::infer {
namespace {

// Tiles are (x1, y1, x2, y2). Starts step by tile × (1 − overlap), truncated to an integer, and a
// final start at size − tile covers the far edge unless it repeats the last start. With 1537 the
// starts are 0 and 1; with 2688 the stride start 1152 already ends at the edge.
TEST(PlanTiles, Grids) {
  struct Case {
    const char* name;
    std::int64_t w, h, tile;
    double overlap;
    std::vector<Tile> expected;
  };
  // In floating point, 1000 × (1 − 0.9) is 99.99999999999997, so the stride truncates to 99,
  // giving starts 0, 99 and 198, then 200 = 1200 − 1000. A zero width still yields one tile of
  // zero width. The last case lists tiles row by row, with x varying fastest.
  const Case cases[] = {
      {"image within one tile", 1000, 800, 1536, 0.25, {{0, 0, 1000, 800}}},
      {"width equal to the tile", 1536, 100, 1536, 0.25, {{0, 0, 1536, 100}}},
      {"one pixel wider: starts 0 and 1",
       1537,
       100,
       1536,
       0.25,
       {{0, 0, 1536, 100}, {1, 0, 1537, 100}}},
      {"tile + stride: no repeated start",
       2688,
       100,
       1536,
       0.25,
       {{0, 0, 1536, 100}, {1152, 0, 2688, 100}}},
      {"zero width", 0, 100, 1536, 0.25, {{0, 0, 0, 100}}},
      {"stride 99 from a truncated 99.99999999999997",
       1200,
       10,
       1000,
       0.9,
       {{0, 0, 1000, 10}, {99, 0, 1099, 10}, {198, 0, 1198, 10}, {200, 0, 1200, 10}}},
      {"rows first",
       150,
       150,
       100,
       0.5,
       {{0, 0, 100, 100}, {50, 0, 150, 100}, {0, 50, 100, 150}, {50, 50, 150, 150}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plan_tiles(c.w, c.h, c.tile, c.overlap), c.expected) << c.name;
}

// The numbers fit a 1536 tile with stride 1152. x starts 0, 1152 and 2304, then 3264 = 4800 −
// 1536, because 3456 would pass the edge. y starts 0, 1152 and 1464 = 3000 − 1536, giving 4 × 3
// tiles.
TEST(PlanTiles, WorkedExample) {
  const std::vector<Tile> t = plan_tiles(4800, 3000);
  ASSERT_EQ(t.size(), 12u);
  EXPECT_EQ(t[0], (Tile{0, 0, 1536, 1536}));
  EXPECT_EQ(t[3], (Tile{3264, 0, 4800, 1536}));
  EXPECT_EQ(t[11], (Tile{3264, 1464, 4800, 3000}));
  std::vector<std::int64_t> xs, ys;
  // Tiles 0 to 3 form the first row, and every fourth tile starts a new row.
  for (std::size_t i = 0; i < 4; ++i) xs.push_back(t[i][0]);
  for (std::size_t i = 0; i < 12; i += 4) ys.push_back(t[i][1]);
  EXPECT_EQ(xs, (std::vector<std::int64_t>{0, 1152, 2304, 3264}));
  EXPECT_EQ(ys, (std::vector<std::int64_t>{0, 1152, 1464}));
}

// As the table reads, no tile is chosen while the longer side is at most twice the training size.
// Otherwise the tile is twice the training size, rounded to the nearest multiple of 64 with a
// floor of 32: 648 gives 1296 → 1280, 664 gives 1328 → 1344, 40 gives 80 → 64, and 8 or 1 give 32.
TEST(AutoTileSize, Table) {
  struct Case {
    std::int64_t w, h, train;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {1280, 1280, 640, std::nullopt},
      {1281, 10, 640, 1280},
      {10, 1537, 768, 1536},
      {100000, 1, 648, 1280},
      {100000, 1, 664, 1344},
      {100000, 1, 40, 64},
      {100000, 1, 8, 32},
      {100000, 1, 1, 32},
  };
  for (const Case& c : cases) EXPECT_EQ(auto_tile_size(c.w, c.h, c.train), c.expected) << c.train;
}

// Every geometric field moves by (10, 20): box corners, each polygon point, polyline points and
// the first two values of each keypoint, whose third value stays. A field it does not know, such
// as extra, is copied untouched.
TEST(ShiftDetection, MovesEveryCoordinate) {
  const json det = json::parse(R"({"cls": "car", "score": 0.5, "box": [1, 2.5, 3, 4],
      "polygons": [[[0, 0], [1.5, 1]], [[2, 2], [3, 3], [4, 4]]], "polyline": [[5, 6]],
      "keypoints": [[1, 1, 0.7], [2, 2]], "extra": {"k": [1, 2]}})");
  const json before = det;
  const json out = detail::shift_detection(det, 10, 20);
  EXPECT_EQ(out, json::parse(R"({"cls": "car", "score": 0.5, "box": [11, 22.5, 13, 24],
      "polygons": [[[10, 20], [11.5, 21]], [[12, 22], [13, 23], [14, 24]]], "polyline": [[15, 26]],
      "keypoints": [[11, 21, 0.7], [12, 22]], "extra": {"k": [1, 2]}})"));
  // Integer inputs stay JSON integers after the shift, so 1 + 10 is stored as 11, not 11.0.
  EXPECT_TRUE(out["box"][0].is_number_integer());
  // The detection passed in is left unchanged.
  EXPECT_EQ(det, before);
}

// Boxes and polygon or polyline points are unpacked to exact lengths, so a wrong length gives
// ValueError. Keypoints are indexed instead, so a one-value keypoint gives IndexError.
TEST(ShiftDetection, RejectsMalformedFields) {
  struct Case {
    const char* det;
    const char* message;
  };
  const Case values[] = {
      {R"({"box": [1, 2, 3]})", "not enough values to unpack (expected 4, got 3)"},
      {R"({"box": [1, 2, 3, 4], "polyline": [[1, 2, 3]]})",
       "too many values to unpack (expected 2)"},
      {R"({"box": [1, 2, 3, 4], "polygons": [[[1]]]})",
       "not enough values to unpack (expected 2, got 1)"},
  };
  for (const Case& c : values) {
    SCOPED_TRACE(c.det);
    EXPECT_ERROR(detail::shift_detection(json::parse(c.det), 1, 1), ValueError, c.message);
  }
  EXPECT_THROW(detail::shift_detection(json::parse(R"({"score": 1})"), 1, 1), KeyError);
  EXPECT_THROW(
      detail::shift_detection(json::parse(R"({"box": [1, 2, 3, 4], "keypoints": [[1]]})"), 1, 1),
      IndexError);
  EXPECT_THROW(
      detail::shift_detection(json::parse(R"({"box": [1, 2, 3, 4], "polygons": null})"), 1, 1),
      TypeError);
}

// A box counts as clipped when one of its sides lies within 2 pixels of a tile side inside the
// image; sides on the image border never count. With tx1 = 1000, the left side at 1002.0 is
// exactly 2 away and counts, while 1002.01 does not.
TEST(EdgeClipped, InteriorSidesOnly) {
  struct Case {
    const char* name;
    std::array<double, 4> box;
    Tile tile;
    bool clipped;
  };
  // Image 3000 x 2000.
  const Case cases[] = {
      {"left side at tx1 + 2.0", {1002.0, 500, 1500, 600}, {1000, 0, 2000, 1000}, true},
      {"left side at tx1 + 2.01", {1002.01, 500, 1500, 600}, {1000, 0, 2000, 1000}, false},
      {"image's left border", {0, 500, 100, 600}, {0, 0, 1000, 1000}, false},
      {"interior right side", {500, 500, 998, 600}, {0, 0, 1000, 1000}, true},
      {"image's right border", {2500, 500, 3000, 600}, {2000, 0, 3000, 1000}, false},
      {"interior top side", {100, 502, 200, 600}, {0, 500, 1000, 1500}, true},
      {"interior bottom side", {100, 600, 200, 1498}, {0, 500, 1000, 1500}, true},
      {"image's bottom border", {100, 1500, 200, 2000}, {0, 1000, 1000, 2000}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::edge_clipped(c.box, c.tile, 3000, 2000), c.clipped) << c.name;
}

// Builds a detection. When key is set it becomes the NMS_SCORE entry, which ranks the detection in
// place of its score.
json det(const char* cls, double score, std::array<double, 4> box,
         std::optional<double> key = std::nullopt) {
  json d = {{"cls", cls}, {"score", score}, {"box", box}};
  if (key) d[std::string(detail::NMS_SCORE)] = *key;
  return d;
}

std::vector<std::pair<std::string, double>> summary(const std::vector<json>& dets) {
  std::vector<std::pair<std::string, double>> out;
  for (const json& d : dets) {
    // nms_class_aware must remove the ranking key from every detection it keeps.
    EXPECT_FALSE(d.contains(std::string(detail::NMS_SCORE)));
    out.emplace_back(d["cls"].get<std::string>(), d["score"].get<double>());
  }
  return out;
}

// Runs at an IoU threshold of 0.6, and suppression needs IoU strictly above it. Boxes 0, 0, 10, 10
// and 0, 0, 10, 6 overlap 60 / 100 = 0.6, so both stay; 6.01 gives 0.601 and drops the lower one.
// Identical zero-area boxes have no overlap area, so both stay.
TEST(NmsClassAware, Cases) {
  using S = std::vector<std::pair<std::string, double>>;
  struct Case {
    const char* name;
    std::vector<json> dets;
    std::int64_t max_det;
    S expected;
  };
  // a and a2 overlap above 0.6, so of two same-class detections on them only the higher-ranked one
  // survives.
  const std::array<double, 4> a{0, 0, 10, 10}, a2{1, 0, 11, 10};  // IoU 9/11
  // A clipped 0.8 ranks by its key 0.72, so it loses to an unclipped 0.75 but beats 0.7. Output
  // follows rank order, so d at 0.75 precedes c. A max_det of zero or less returns nothing. A NaN
  // key sorts after every number, so it is suppressed by an overlapping box and otherwise kept
  // last.
  const Case cases[] = {
      {"empty", {}, 10, {}},
      {"clipped 0.8 (key 0.72) loses to 0.75",
       {det("c", 0.8, a, 0.72), det("c", 0.75, a2)},
       10,
       {{"c", 0.75}}},
      {"clipped 0.8 beats 0.7", {det("c", 0.8, a, 0.72), det("c", 0.7, a2)}, 10, {{"c", 0.8}}},
      {"ranked by key, not score",
       {det("c", 0.8, a, 0.72), det("d", 0.75, a)},
       10,
       {{"d", 0.75}, {"c", 0.8}}},
      {"equal keys: earlier wins", {det("c", 0.5, a), det("c", 0.5, a2)}, 10, {{"c", 0.5}}},
      {"equal keys keep order",
       {det("c", 0.5, a), det("d", 0.5, a), det("e", 0.5, a)},
       10,
       {{"c", 0.5}, {"d", 0.5}, {"e", 0.5}}},
      {"IoU equal to the threshold",
       {det("c", 0.9, {0, 0, 10, 10}), det("c", 0.8, {0, 0, 10, 6})},
       10,
       {{"c", 0.9}, {"c", 0.8}}},
      {"IoU above the threshold",
       {det("c", 0.9, {0, 0, 10, 10}), det("c", 0.8, {0, 0, 10, 6.01})},
       10,
       {{"c", 0.9}}},
      {"classes never meet", {det("c", 0.9, a), det("d", 0.8, a)}, 10, {{"c", 0.9}, {"d", 0.8}}},
      {"classes never meet at negative coordinates",
       {det("c", 0.9, {-20, -20, -1, -1}), det("d", 0.8, {-20, -20, -1, -1})},
       10,
       {{"c", 0.9}, {"d", 0.8}}},
      {"identical zero-area boxes",
       {det("c", 0.9, {5, 5, 5, 5}), det("c", 0.8, {5, 5, 5, 5})},
       10,
       {{"c", 0.9}, {"c", 0.8}}},
      {"max_det 1", {det("c", 0.2, a), det("d", 0.9, a)}, 1, {{"d", 0.9}}},
      {"max_det 0", {det("c", 0.2, a)}, 0, {}},
      {"max_det negative", {det("c", 0.2, a)}, -3, {}},
      {"NaN key ranks last and is suppressed",
       {det("c", 0.9, a, std::nan("")), det("c", 0.5, a2)},
       10,
       {{"c", 0.5}}},
      {"NaN key follows every number",
       {det("c", 0.9, a, std::nan("")), det("d", 0.4, a)},
       10,
       {{"d", 0.4}, {"c", 0.9}}},
      {"NaN key kept after a disjoint box",
       {det("c", 0.9, {50, 50, 60, 60}, std::nan("")), det("c", 0.5, a)},
       10,
       {{"c", 0.5}, {"c", 0.9}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(summary(detail::nms_class_aware(c.dets, 0.6, c.max_det)), c.expected) << c.name;
}

// Each duplicate carries its index in i, so the survivor can be identified in both the short and
// the long list.
TEST(NmsClassAware, EqualKeysAtScaleKeepCandidateOrder) {
  // Sorting many equal keys must not reorder them: the first duplicate wins.
  for (const int n : {17, 1000}) {
    std::vector<json> dets;
    for (int i = 0; i < n; ++i)
      dets.push_back(json{{"cls", "c"}, {"score", 0.5}, {"box", {0, 0, 10, 10}}, {"i", i}});
    const std::vector<json> kept = detail::nms_class_aware(dets, 0.6, 10);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["i"], 0) << n;
  }
}

// Score and class are required keys, and a box must have exactly four values.
TEST(NmsClassAware, MissingFields) {
  EXPECT_THROW(detail::nms_class_aware({json{{"cls", "c"}, {"box", {0, 0, 1, 1}}}}, 0.5, 10),
               KeyError);
  EXPECT_THROW(detail::nms_class_aware({json{{"score", 1}, {"box", {0, 0, 1, 1}}}}, 0.5, 10),
               KeyError);
  EXPECT_THROW(
      detail::nms_class_aware({json{{"cls", "c"}, {"score", 1}, {"box", {0, 0, 1}}}}, 0.5, 10),
      ValueError);
}

// Options of 100-pixel tiles (overlap 0.25: stride 75) with one field changed.
TiledOptions small(void (*change)(TiledOptions&) = nullptr) {
  TiledOptions o;
  o.tile = 100;
  // change runs after tile is set, so a case may still override tile, as the tile = 0 case does.
  if (change) change(o);
  return o;
}

// A stand-in predictor: returns the scripted result for the crop's origin
// and records every call.
struct Script {
  // One recorded predictor call: the crop's offset and size within img, and the conf and
  // class_conf passed to it.
  struct Call {
    std::int64_t x, y, w, h;
    double conf;
    std::optional<json> class_conf;
  };
  std::map<std::pair<std::int64_t, std::int64_t>, json>
      by_origin;  // origin -> result; whole image: (-1, -1)
  std::vector<Call> calls;
  // The image given to tiled_predict. It must be set before fn runs, since the lambda compares
  // each view against it.
  const cv::Mat* full = nullptr;

  // The returned callback captures this Script, so the Script must outlive every tiled_predict
  // call that uses it.
  PredictFn fn() {
    return [this](const cv::Mat& view, double conf, const std::optional<json>& class_conf) {
      cv::Size whole;
      cv::Point ofs;
      // locateROI gives the view's offset inside its parent buffer, which is the crop origin
      // within img.
      view.locateROI(whole, ofs);
      calls.push_back({ofs.x, ofs.y, view.cols, view.rows, conf, class_conf});
      // The whole image sits at offset (0, 0) just like the first tile. It is told apart by
      // sharing img's data pointer and size, and gets the key (-1, -1).
      const bool is_full = view.data == full->data && view.size() == full->size();
      const auto key = is_full ? std::make_pair(std::int64_t{-1}, std::int64_t{-1})
                               : std::make_pair(std::int64_t{ofs.x}, std::int64_t{ofs.y});
      const auto it = by_origin.find(key);
      // An origin with no script returns no detections and no tags.
      return it == by_origin.end() ? json{{"detections", json::array()}} : it->second;
    };
  }
};

// A 100 × 80 image fits in one 100-pixel tile, so the predictor runs once on the whole image with
// the given conf and no class_conf. The two c boxes still overlap 90 / 100 = 0.9, and the 0.8 is
// dropped.
TEST(TiledPredict, SingleCall) {
  const cv::Mat img(80, 100, CV_8UC3, cv::Scalar::all(7));
  Script s;
  s.full = &img;
  s.by_origin[{-1, -1}] = {
      {"detections", {det("c", 0.9, {0, 0, 10, 10}), det("c", 0.8, {0, 0, 10, 9})}},
      {"tags", {{"day", 0.7}}}};
  const json r = tiled_predict(s.fn(), img, small([](TiledOptions& o) { o.conf = 0.3; }));
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].w, 100);
  EXPECT_EQ(s.calls[0].h, 80);
  EXPECT_EQ(s.calls[0].conf, 0.3);
  EXPECT_FALSE(s.calls[0].class_conf.has_value());
  EXPECT_EQ(r, (json{{"detections", {det("c", 0.9, {0, 0, 10, 10})}}, {"tags", {{"day", 0.7}}}}));
}

TEST(TiledPredict, TilesShiftPenaliseAndMerge) {
  // 175 x 100 with 100-pixel tiles at overlap 0.25: tiles at x = 0 and x = 75.
  const cv::Mat img(100, 175, CV_8UC3, cv::Scalar::all(0));
  Script s;
  s.full = &img;
  // The same object: cut by the first tile's right side (score 0.8, key 0.72)
  // and whole in the second tile (0.75), which wins.
  s.by_origin[{0, 0}] = {
      {"detections", {det("car", 0.8, {80, 10, 99, 20}), det("sign", 0.6, {10, 10, 20, 20})}},
      {"tags", {{"ignored", 1.0}}}};
  // The second tile's box 5 to 24 shifts by 75 to 80 to 99, the same box as the first tile's car,
  // and its polyline point (1, 2) becomes (76, 2).
  s.by_origin[{75, 0}] = {
      {"detections",
       {json{{"cls", "car"}, {"score", 0.75}, {"box", {5, 10, 24, 20}}, {"polyline", {{1, 2}}}}}}};
  // Tags from tiles are dropped; the result takes its tags from this full-image pass only.
  s.by_origin[{-1, -1}] = {{"detections", {det("sky", 0.95, {0, 0, 175, 30})}},
                           {"tags", {{"night", 0.2}}}};
  const json r =
      tiled_predict(s.fn(), img, small([](TiledOptions& o) { o.class_conf = json::object(); }));
  // Tiles are predicted first in grid order and the full pass last. class_conf, even when empty,
  // is forwarded to every call.
  ASSERT_EQ(s.calls.size(), 3u);
  EXPECT_EQ(s.calls[0].x, 0);
  EXPECT_EQ(s.calls[1].x, 75);
  EXPECT_EQ(s.calls[1].w, 100);
  EXPECT_EQ(s.calls[2].w, 175);
  for (const auto& c : s.calls) EXPECT_EQ(c.class_conf, std::optional<json>(json::object()));
  // Merged detections come out in rank order: sky 0.95, the whole car 0.75, then sign 0.6. The
  // sign lies far from the first tile's interior right side, so it is not penalised.
  const json expected = {
      {"detections",
       {det("sky", 0.95, {0, 0, 175, 30}),
        json{{"cls", "car"}, {"score", 0.75}, {"box", {80, 10, 99, 20}}, {"polyline", {{76, 2}}}},
        det("sign", 0.6, {10, 10, 20, 20})}},
      {"tags", {{"night", 0.2}}}};
  EXPECT_EQ(r, expected);

  // A fresh Script with the same results but no full pass makes two tile calls, returns empty tags
  // and keeps only the car and the sign.
  Script quiet;
  quiet.full = &img;
  quiet.by_origin = s.by_origin;
  const json no_full =
      tiled_predict(quiet.fn(), img, small([](TiledOptions& o) { o.full_pass = false; }));
  EXPECT_EQ(quiet.calls.size(), 2u);
  EXPECT_EQ(no_full["tags"], json::object());
  EXPECT_EQ(no_full["detections"].size(), 2u);
}

// At equal scores on the same box, the tile's detection is kept over the full pass's. Tile results
// come first among the candidates, and equal keys keep that order.
TEST(TiledPredict, EqualScoresPreferTheTile) {
  const cv::Mat img(100, 175, CV_8UC3, cv::Scalar::all(0));
  Script s;
  s.full = &img;
  s.by_origin[{75, 0}] = {
      {"detections",
       {json{{"cls", "car"}, {"score", 0.5}, {"box", {5, 10, 24, 20}}, {"src", "tile"}}}}};
  s.by_origin[{-1, -1}] = {
      {"detections",
       {json{{"cls", "car"}, {"score", 0.5}, {"box", {80, 10, 99, 20}}, {"src", "full"}}}}};
  const json r = tiled_predict(s.fn(), img, small());
  ASSERT_EQ(r["detections"].size(), 1u);
  EXPECT_EQ(r["detections"][0]["src"], "tile");
}

// With nothing scripted every call returns no detections, yet the result still carries both keys.
TEST(TiledPredict, NothingFound) {
  const cv::Mat img(100, 175, CV_8UC3, cv::Scalar::all(0));
  Script s;
  s.full = &img;
  EXPECT_EQ(tiled_predict(s.fn(), img, small()),
            (json{{"detections", json::array()}, {"tags", json::object()}}));
}

// Options are checked before the predictor is called at all, so s.calls stays empty. The messages
// print values the way Python does, as 1.0 and nan. A predictor result without a detections key
// raises KeyError.
TEST(TiledPredict, RejectsBadGridsAndResults) {
  const cv::Mat img(100, 175, CV_8UC3, cv::Scalar::all(0));
  Script s;
  s.full = &img;
  struct Case {
    TiledOptions options;
    const char* message;
  };
  const Case cases[] = {
      {small([](TiledOptions& o) { o.tile = 0; }), "tile must be at least 1 pixel: got 0"},
      {small([](TiledOptions& o) { o.overlap = 1.0; }), "overlap must be in [0, 1): got 1.0"},
      {small([](TiledOptions& o) { o.overlap = -0.25; }), "overlap must be in [0, 1): got -0.25"},
      {small([](TiledOptions& o) { o.overlap = std::nan(""); }),
       "overlap must be in [0, 1): got nan"},
  };
  for (const Case& c : cases) {
    EXPECT_ERROR(tiled_predict(s.fn(), img, c.options), ValueError, c.message);
  }
  EXPECT_TRUE(s.calls.empty());
  const PredictFn no_detections = [](const cv::Mat&, double, const std::optional<json>&) {
    return json::object();
  };
  EXPECT_THROW(tiled_predict(no_detections, img, small()), KeyError);
}

}  // namespace
}  // namespace nemrak::infer
