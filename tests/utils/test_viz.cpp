/*
 * Checks the drawing helpers: color_for's palette lookup, draw_detection_dicts for JSON detection
 * records, and draw_instances for tensor predictions. Each test draws on a small uniform or
 * gradient canvas and checks single pixels against exact BGR values. Label tests use changed and
 * text_box to confirm that every pixel drawn near a label lies inside the box OpenCV gives that
 * text. The tests also pin down error classes and messages that mirror Python's, and two tests
 * save a PNG to the test output directory for inspection.
 */
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "expect_error.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/viz.hpp"
#include "output_dir.hpp"
#include "utils/viz_detail.hpp"

namespace nemrak::utils {
namespace {

using json = nlohmann::ordered_json;
using infer::ImagePredictions;

// Canvas width and height shared by every helper and test; the mask squares and coordinates below
// assume these sizes.
constexpr int W = 120, H = 100;

// cv::Mat takes rows first, so H is the height.
cv::Mat grey(int v = 100) { return cv::Mat(H, W, CV_8UC3, cv::Scalar(v, v, v)); }

// The drawn pixel values match the palette entries channel for channel, so a Color copies straight
// into a canvas pixel.
cv::Vec3b bgr(const Color& c) { return cv::Vec3b(c[0], c[1], c[2]); }

// NORM_INF of the difference is the largest gap in any channel, so zero means the images are
// identical.
bool same(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF) == 0; }

// Bounding box of the pixels that differ between two canvases inside `region`.
cv::Rect changed(const cv::Mat& a, const cv::Mat& b, cv::Rect region) {
  cv::Mat diff;
  // Only the region is compared, so drawing outside it, such as a box outline, is ignored.
  cv::absdiff(a(region), b(region), diff);
  cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
  std::vector<cv::Point> pts;
  cv::findNonZero(diff, pts);
  // An empty rectangle means nothing changed; callers test it with empty().
  if (pts.empty()) return {};
  cv::Rect r = cv::boundingRect(pts);
  // findNonZero reports positions inside the region, so the box is shifted back to canvas
  // coordinates.
  return r + region.tl();
}

// Where OpenCV puts text of this scale with its bottom-left corner at `origin`.
cv::Rect text_box(const std::string& text, cv::Point origin, double scale) {
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
  // The box spans from the top of the text down past the baseline, with one pixel of margin on
  // every side.
  return cv::Rect(origin.x - 1, origin.y - size.height - 1, size.width + 2,
                  size.height + baseline + 2);
}

// A smooth background, so that the drawing stands out in the saved pictures.
cv::Mat gradient() {
  cv::Mat img(H, W, CV_8UC3);
  for (int y = 0; y < H; ++y) {
    // The image is written in RGB order, as the drawing functions expect their input; gradient_bgr
    // gives the same pixel in the canvas's reversed order.
    for (int x = 0; x < W; ++x) img.at<cv::Vec3b>(y, x) = cv::Vec3b(90 + x, 120 + y / 2, 200 - x);
  }
  return img;
}

// The gradient's pixel at (x, y) on the BGR canvas.
cv::Vec3b gradient_bgr(int x, int y) { return cv::Vec3b(200 - x, 120 + y / 2, 90 + x); }

// 0.55 * background + 0.45 * colour: a tinted pixel, to within rounding.
void expect_tinted(const cv::Mat& canvas, cv::Point at, const Color& color) {
  const cv::Vec3b bg = gradient_bgr(at.x, at.y), got = canvas.at<cv::Vec3b>(at);
  for (int c = 0; c < 3; ++c) {
    // A tolerance of 1 accepts the blend whether it rounds or truncates.
    EXPECT_NEAR(got[c], 0.55 * bg[c] + 0.45 * color[c], 1.0) << "channel " << c << " at " << at;
  }
}

void save(const std::string& name, const cv::Mat& canvas) {
  // Pictures go to the shared viz test directory, and a failed write fails the test.
  ASSERT_TRUE(cv::imwrite((test::test_dir("viz") / name).string(), canvas));
}

at::Tensor t2(std::vector<float> v, std::int64_t rows, std::int64_t cols) {
  // Builds a float tensor of shape (rows, cols) from a flat list.
  return at::tensor(v, at::kFloat).reshape({rows, cols});
}

TEST(ColorFor, WrapsIntoPalette) {
  // Indices wrap around the palette: 10 repeats entry 0, 12 repeats entry 2, and negative indices
  // wrap as well.
  const std::pair<std::int64_t, Color> cases[] = {{0, {56, 56, 255}},
                                                  {10, {56, 56, 255}},
                                                  {-1, {168, 153, 44}},
                                                  {3, {49, 210, 207}},
                                                  {12, {29, 178, 255}}};
  for (const auto& [idx, color] : cases) EXPECT_EQ(color_for(idx), color) << idx;
  // color_for returns a reference into the palette table itself, not a copy.
  EXPECT_EQ(&color_for(4), &detail::COLORS[4]);
}

// ---- draw_detection_dicts --------------------------------------------------

TEST(DrawDetectionDicts, NothingToDrawIsTheBgrImage) {
  cv::Mat img(H, W, CV_8UC3, cv::Scalar(10, 20, 30));
  const cv::Mat before = img.clone();
  // With no detections, the result is the input converted from RGB to BGR in a new buffer, and the
  // input is left untouched.
  const cv::Mat canvas = draw_detection_dicts(img, {}, {"a"});
  EXPECT_EQ(canvas.at<cv::Vec3b>(5, 5), cv::Vec3b(30, 20, 10));
  EXPECT_NE(canvas.data, img.data);
  EXPECT_TRUE(same(img, before));
}

TEST(DrawDetectionDicts, PolygonsAreBlendedAndReplaceTheRectangle) {
  const json det = {{"cls", "b"},
                    {"score", 0.9},
                    {"box", {5, 40, 60, 90}},
                    {"polygons", {{{20, 50}, {40, 50}, {40, 70}, {20, 70}}}}};
  const cv::Mat canvas = draw_detection_dicts(grey(), {det}, {"a", "b"});
  // 45 % of (31, 112, 255) over 55 % of 100, rounded.
  EXPECT_EQ(canvas.at<cv::Vec3b>(60, 30), cv::Vec3b(69, 105, 170));
  EXPECT_EQ(canvas.at<cv::Vec3b>(60, 5), cv::Vec3b(100, 100, 100)) << "no rectangle with polygons";
  // A point inside the box but outside the polygon stays grey, so the box is neither filled nor
  // tinted.
  EXPECT_EQ(canvas.at<cv::Vec3b>(80, 80), cv::Vec3b(100, 100, 100));
}

TEST(DrawDetectionDicts, ColourFollowsClassPosition) {
  struct Case {
    std::vector<std::string> names;
    const char* cls;
    Color expected;
  };
  // The colour is the palette entry at the class's position in names. An unknown class falls back
  // to entry 0, and a repeated name uses its last position.
  const Case cases[] = {{{"a", "b"}, "b", color_for(1)},
                        {{"a", "b"}, "zebra", color_for(0)},
                        {{"b", "a", "b"}, "b", color_for(2)}};
  for (const Case& c : cases) {
    const json det = {{"cls", c.cls}, {"box", {20, 20, 60, 60}}};
    // Pixel (x 20, y 40) lies on the left edge of the box outline.
    EXPECT_EQ(draw_detection_dicts(grey(), {det}, c.names).at<cv::Vec3b>(40, 20), bgr(c.expected))
        << c.cls;
  }
}

TEST(DrawDetectionDicts, LabelSitsAboveTheBoxButBelowTheTopBorder) {
  // Each pair is a box top and the expected text baseline. From 16 up, the label sits 4 pixels
  // above the box; closer to the top it is held at y 12, so 10 and 16 both give 12.
  const std::pair<int, int> cases[] = {{10, 12}, {16, 12}, {20, 16}, {60, 56}};
  for (const auto& [y1, origin_y] : cases) {
    // A polygon far away suppresses the rectangle, leaving the label alone near the corner.
    const json det = {
        {"cls", "a"}, {"score", 0.5}, {"box", {30, y1, 90, 95}}, {"polygons", {{{110, 95}}}}};
    const cv::Mat canvas = draw_detection_dicts(grey(), {det}, {"a"});
    const cv::Rect drawn = changed(canvas, grey(), cv::Rect(0, 0, W, 90));
    const cv::Rect expected = text_box("a 0.50", {30, origin_y}, 0.45);
    EXPECT_FALSE(drawn.empty()) << y1;
    // Intersecting with the expected text box leaves the drawn area unchanged only when it lies
    // wholly inside that box.
    EXPECT_EQ(drawn & expected, drawn) << y1 << ": text outside its box";
  }
}

TEST(DrawDetectionDicts, ScoreAndCoordinateConversions) {
  auto draw = [](json det) { return draw_detection_dicts(grey(), {det}, {"a"}); };
  // A missing score draws the same pixels as a score of 0.
  EXPECT_TRUE(same(draw({{"cls", "a"}, {"box", {10, 20, 30, 40}}}),
                   draw({{"cls", "a"}, {"box", {10, 20, 30, 40}}, {"score", 0}})));
  // Coordinates are truncated and the score is shown with two decimals, so these two records draw
  // the same pixels.
  EXPECT_TRUE(same(draw({{"cls", "a"}, {"box", {10.9, 20.9, 30.2, 40.7}}, {"score", 0.8734}}),
                   draw({{"cls", "a"}, {"box", {10, 20, 30, 40}}, {"score", 0.87}})));
  // -0.5 truncates toward zero, to 0 rather than -1.
  EXPECT_TRUE(same(draw({{"cls", "a"}, {"box", {-0.5, 20, 30, 40}}}),
                   draw({{"cls", "a"}, {"box", {0, 20, 30, 40}}})));
}

TEST(DrawDetectionDicts, KeypointsByConfidence) {
  const json kpts = {
      {20, 80}, {40, 80, 0.5}, {60, 80, 0.49}, {80, 80, std::nan("")}, {100, 80, 0.2, 0.9}};
  const json det = {{"cls", "a"}, {"box", {0, 0, 5, 5}}, {"keypoints", kpts}};
  const cv::Mat canvas = draw_detection_dicts(grey(), {det}, {"a"});
  const std::pair<int, bool> cases[] = {
      {20, true}, {40, true}, {60, false}, {80, false}, {100, false}};
  for (const auto& [x, drawn] : cases) {
    EXPECT_EQ(canvas.at<cv::Vec3b>(80, x) == bgr(color_for(0)), drawn) << x;
  }
}

TEST(DrawDetectionDicts, PolylineReplacesBoxAndKeypoints) {
  const json det = {{"cls", "a"},
                    {"box", {10, 10, 100, 40}},
                    {"keypoints", {{60, 20}}},
                    {"polyline", {{10, 70}, {100, 70}}}};
  const cv::Mat canvas = draw_detection_dicts(grey(), {det}, {"a"});
  // The polyline is drawn in the class colour, and its presence suppresses both the box and the
  // keypoints.
  EXPECT_EQ(canvas.at<cv::Vec3b>(70, 50), bgr(color_for(0)));
  EXPECT_EQ(canvas.at<cv::Vec3b>(25, 10), cv::Vec3b(100, 100, 100)) << "no rectangle";
  EXPECT_EQ(canvas.at<cv::Vec3b>(20, 60), cv::Vec3b(100, 100, 100)) << "no keypoint";
  const cv::Rect label = changed(canvas, grey(), cv::Rect(0, 0, W, 67));
  // The label is placed at the first polyline point, (10, 70), with its text above that point.
  EXPECT_EQ(label & text_box("a 0.00", {10, 70}, 0.45), label);
}

TEST(DrawDetectionDicts, Errors) {
  auto draw = [](json det) { return draw_detection_dicts(grey(), {det}, {"a"}); };
  // A missing cls, an empty polyline, three box values, a null score and a one-value keypoint each
  // fail with the exception class shown.
  EXPECT_THROW(draw({{"box", {1, 1, 2, 2}}}), KeyError);
  EXPECT_THROW(draw({{"cls", "a"}, {"polyline", json::array()}}), KeyError);
  EXPECT_THROW(draw({{"cls", "a"}, {"box", {1, 2, 3}}}), ValueError);
  EXPECT_THROW(draw({{"cls", "a"}, {"box", {1, 2, 3, 4}}, {"score", nullptr}}), TypeError);
  EXPECT_THROW(draw({{"cls", "a"}, {"box", {1, 2, 3, 4}}, {"keypoints", {{1}}}}), ValueError);
  // A single-channel image is rejected even when there is nothing to draw.
  EXPECT_THROW(draw_detection_dicts(cv::Mat(4, 4, CV_8UC1), {}, {}), ValueError);
}

TEST(DrawDetectionDicts, ScoreThatCannotBeFormattedFailsLikePythonFormat) {
  struct Case {
    const char* name;
    json score;
    bool value_error;  // else a type error
    std::string message;
  };
  const Case cases[] = {
      {"text", "0.9", true, "Unknown format code 'f' for object of type 'str'"},
      {"null", nullptr, false, "unsupported format string passed to NoneType.__format__"},
      {"list", {0.9}, false, "unsupported format string passed to list.__format__"},
      {"map", {{"p", 0.9}}, false, "unsupported format string passed to dict.__format__"},
  };
  // The label is built before the polyline test, so polyline detections fail too.
  const json geometries[] = {{{"box", {1, 2, 3, 4}}}, {{"polyline", {{1, 2}, {3, 4}}}}};
  for (const Case& c : cases) {
    for (const json& geometry : geometries) {
      json det = {{"cls", "a"}, {"score", c.score}};
      det.update(geometry);
      SCOPED_TRACE(c.name);
      if (c.value_error) {
        EXPECT_ERROR(draw_detection_dicts(grey(), {det}, {"a"}), ValueError, c.message);
      } else {
        EXPECT_ERROR(draw_detection_dicts(grey(), {det}, {"a"}), TypeError, c.message);
      }
    }
  }
  auto draw = [](json score) {
    return draw_detection_dicts(
        grey(), {{{"cls", "a"}, {"score", score}, {"box", {10, 20, 30, 40}}}}, {"a"});
  };
  // A boolean score draws like the integer 1, as True formats in Python.
  EXPECT_TRUE(same(draw(true), draw(1)));
}

TEST(DrawDetectionDicts, UnhashableClassIsATypeError) {
  // The class must act as a key when it is looked up in names, so list and dict classes fail the
  // way unhashable keys do in Python.
  const std::pair<json, std::string> cases[] = {{json{"a"}, "unhashable type: 'list'"},
                                                {json{{"k", "a"}}, "unhashable type: 'dict'"}};
  for (const auto& [cls, message] : cases) {
    EXPECT_ERROR(draw_detection_dicts(grey(), {{{"cls", cls}, {"box", {1, 2, 3, 4}}}}, {"a"}),
                 TypeError, message);
  }
}

TEST(DrawDetectionDicts, SavesAPicture) {
  const cv::Mat img = gradient();
  const std::vector<json> dets = {
      {{"cls", "car"}, {"score", 0.87}, {"box", {10, 10, 60, 50}}},
      {{"cls", "person"},
       {"score", 0.66},
       {"box", {60, 20, 110, 90}},
       {"polygons", {{{65, 30}, {105, 25}, {100, 85}, {70, 80}}}},
       {"keypoints", {{80, 40, 0.9}, {90, 60}}}},
      {{"cls", "lane"}, {"score", 0.5}, {"polyline", {{5, 95}, {40, 70}, {80, 95}}}},
  };
  const cv::Mat canvas = draw_detection_dicts(img, dets, {"car", "person", "lane"});
  const auto at = [&](int x, int y) { return canvas.at<cv::Vec3b>(y, x); };
  EXPECT_EQ(at(10, 30), bgr(color_for(0)));  // car box: outline only
  EXPECT_EQ(at(35, 50), bgr(color_for(0)));
  EXPECT_EQ(at(35, 30), gradient_bgr(35, 30));
  expect_tinted(canvas, {85, 70}, color_for(1));  // person polygon, no box drawn
  // (60, 55) is where the person box's left edge would be; it keeps the background because the
  // polygon replaces the box.
  EXPECT_EQ(at(60, 55), gradient_bgr(60, 55));
  EXPECT_EQ(at(80, 40), bgr(color_for(1)));  // keypoints, with and without confidence
  EXPECT_EQ(at(90, 60), bgr(color_for(1)));
  EXPECT_EQ(at(40, 70), bgr(color_for(2)));  // lane polyline
  save("draw_detection_dicts.png", canvas);
}

// ---- draw_instances ---------------------------------------------------------

at::Tensor masks_with_squares(int count) {
  // Mask i is a 10 by 10 square in rows 10..19 starting at column 10 + 20i. The five squares never
  // overlap, and (x 15 + 20i, y 15) lies inside square i.
  at::Tensor m = at::zeros({count, H, W}, at::kBool);
  for (int i = 0; i < count; ++i) m[i].narrow(0, 10, 10).narrow(1, 10 + 20 * i, 10).fill_(true);
  return m;
}

TEST(DrawInstances, ImageAloneIsTheBgrImage) {
  cv::Mat img(H, W, CV_8UC3, cv::Scalar(10, 20, 30));
  // Empty predictions only convert the image from RGB to BGR.
  EXPECT_EQ(draw_instances(img, {}).at<cv::Vec3b>(3, 3), cv::Vec3b(30, 20, 10));
}

TEST(DrawInstances, MaskCountAndTints) {
  // 0.55 * 100 + 0.45 * colour, truncated, for palette entries 0..4.
  const cv::Vec3b tint[] = {
      {80, 80, 169}, {68, 105, 169}, {68, 135, 169}, {77, 149, 148}, {59, 167, 87}};
  struct Case {
    const char* name;
    at::Tensor boxes;
    std::size_t tinted;
  };
  // Without boxes every mask is tinted. With boxes, only as many masks as there are box rows are
  // tinted, here the first two.
  const Case cases[] = {{"no boxes", at::Tensor(), 5},
                        {"empty boxes", at::zeros({0, 4}), 5},
                        {"two boxes", t2({0, 90, 1, 91, 0, 90, 1, 91}, 2, 4), 2}};
  for (const Case& c : cases) {
    ImagePredictions p;
    p.boxes = c.boxes;
    p.masks = masks_with_squares(5);
    const cv::Mat canvas = draw_instances(grey(), p);
    for (std::size_t i = 0; i < 5; ++i) {
      const cv::Vec3b expected = i < c.tinted ? tint[i] : cv::Vec3b(100, 100, 100);
      EXPECT_EQ(canvas.at<cv::Vec3b>(15, 15 + 20 * static_cast<int>(i)), expected)
          << c.name << " mask " << i;
    }
  }
}

TEST(DrawInstances, EmptyListsOfAnyShapeHaveNoRows) {
  // A one-dimensional empty tensor counts as zero rows for every field, not as a shape error.
  const at::Tensor empty = at::zeros({0});
  ImagePredictions p;
  p.boxes = empty;
  p.scores = empty;
  p.kpts = empty;
  p.plines = empty;
  p.masks = masks_with_squares(2);
  const cv::Mat canvas = draw_instances(grey(), p, std::vector<std::string>{"a"});
  // No boxes: every mask is tinted, by position.
  EXPECT_EQ(canvas.at<cv::Vec3b>(15, 15), cv::Vec3b(80, 80, 169));
  EXPECT_EQ(canvas.at<cv::Vec3b>(15, 35), cv::Vec3b(68, 105, 169));
  EXPECT_EQ(canvas.at<cv::Vec3b>(50, 50), cv::Vec3b(100, 100, 100));
}

TEST(DrawInstances, TintEdgesAndMaskValues) {
  ImagePredictions p;
  p.masks = at::zeros({1, H, W});
  // A fractional value and NaN both mark a mask pixel; only an exact zero, as at column 7, leaves
  // the pixel alone.
  p.masks[0][5][5] = 0.3;
  p.masks[0][5][6] = std::nan("");
  // Class 12 chooses the mask colour and wraps to palette entry 2.
  p.cls = at::tensor({12}, at::kLong);
  const cv::Mat canvas = draw_instances(cv::Mat(H, W, CV_8UC3, cv::Scalar(255, 255, 255)), p);
  // Palette entry 2 (29, 178, 255): a red of 255 under 255 stays 255.
  EXPECT_EQ(canvas.at<cv::Vec3b>(5, 5), cv::Vec3b(153, 220, 255));
  EXPECT_EQ(canvas.at<cv::Vec3b>(5, 6), cv::Vec3b(153, 220, 255));
  EXPECT_EQ(canvas.at<cv::Vec3b>(5, 7), cv::Vec3b(255, 255, 255));
}

TEST(DrawInstances, LabelsAndTheirOrigin) {
  struct Case {
    const char* name;
    bool cls, scores, names;
    std::string text;  // empty: no label
    int y1, origin_y;
  };
  // A label needs a score: names alone, or cls alone, draw nothing. A score without names gives an
  // empty name and a leading space. The text baseline follows the same rule as the dictionaries:
  // y1 30 gives 26, and y1 10 is held at 12.
  const Case cases[] = {{"name and score", true, true, true, "b 0.25", 30, 26},
                        {"score only", false, true, false, " 0.25", 10, 12},
                        {"names without cls", false, false, true, "", 30, 26},
                        {"nothing", true, false, false, "", 30, 26}};
  for (const Case& c : cases) {
    ImagePredictions p;
    p.boxes = t2({20, float(c.y1), 100, 95}, 1, 4);
    if (c.cls) p.cls = at::tensor({1}, at::kLong);
    if (c.scores) p.scores = at::tensor({0.25f});
    const auto names = c.names ? std::optional<std::vector<std::string>>({"a", "b"}) : std::nullopt;
    const cv::Mat canvas = draw_instances(grey(), p, names);
    // Only rows above the box top are searched, so the box outline itself is not counted.
    const cv::Rect drawn = changed(canvas, grey(), cv::Rect(0, 0, W, c.y1 - 1));
    if (c.text.empty()) {
      EXPECT_TRUE(drawn.empty()) << c.name;
    } else {
      EXPECT_FALSE(drawn.empty()) << c.name;
      EXPECT_EQ(drawn & text_box(c.text, {20, c.origin_y}, 0.45), drawn) << c.name;
    }
  }
}

TEST(DrawInstances, KeypointsByThreshold) {
  struct Case {
    float v;
    double kpt_conf;
    bool drawn;
  };
  // A keypoint is drawn unless its confidence is below kpt_conf. NaN is below nothing, so it is
  // drawn; 0 passes at a threshold of 0, while -0.1 fails.
  const Case cases[] = {{0.5f, 0.5, true}, {0.49f, 0.5, false}, {NAN, 0.5, true},   {0, 0.5, false},
                        {1, 0.5, true},    {0, 0.0, true},      {-0.1f, 0.0, false}};
  for (const Case& c : cases) {
    ImagePredictions p;
    p.kpts = at::tensor({50.7f, 40.2f, c.v}).reshape({1, 1, 3});
    const cv::Mat canvas = draw_instances(grey(), p, std::nullopt, c.kpt_conf);
    EXPECT_EQ(canvas.at<cv::Vec3b>(40, 50) == bgr(color_for(0)), c.drawn)
        << c.v << " at " << c.kpt_conf;
    if (c.drawn) {
      // The keypoint's index, "0", is written with its origin at (54, 38), 4 pixels right of x 50
      // and 2 above y 40.
      const cv::Rect number = changed(canvas, grey(), cv::Rect(54, 0, W - 54, 39));
      EXPECT_EQ(number & text_box("0", {54, 38}, 0.35), number);
    }
  }
}

TEST(DrawInstances, KeypointsAndPolylinesBeyondBoxesTakeTheirOwnColours) {
  ImagePredictions p;
  p.boxes = t2({0, 0, 1, 1}, 1, 4);
  // Two keypoint rows and two polylines but only one box: rows past the boxes are coloured by
  // their own index, 0 and 1.
  p.kpts = at::tensor({10.f, 50.f, 1.f, 30.f, 50.f, 1.f}).reshape({2, 1, 3});
  p.plines = at::tensor({10.f, 80.f, 50.f, 80.f, 90.f, 80.f, 60.f, 95.f, 60.f, 95.f, 60.f, 95.f})
                 .reshape({2, 3, 2});
  const cv::Mat canvas = draw_instances(grey(), p);
  EXPECT_EQ(canvas.at<cv::Vec3b>(50, 10), bgr(color_for(0)));
  EXPECT_EQ(canvas.at<cv::Vec3b>(50, 30), bgr(color_for(1)));
  // (70, 80) lies on the first polyline, between its second and third points.
  EXPECT_EQ(canvas.at<cv::Vec3b>(80, 70), bgr(color_for(0)));
  // The arrow head at the end of the first segment (tip length 20 pixels).
  EXPECT_EQ(canvas.at<cv::Vec3b>(73, 43), bgr(color_for(0)));
  // The second polyline repeats one point three times and still marks that point.
  EXPECT_EQ(canvas.at<cv::Vec3b>(95, 60), bgr(color_for(1)));
}

TEST(DrawInstances, SinglePointPolylineHasNoArrow) {
  ImagePredictions one, two;
  one.plines = at::tensor({40.f, 50.f}).reshape({1, 1, 2});
  two.plines = at::tensor({40.f, 50.f, 80.f, 50.f}).reshape({1, 2, 2});
  const cv::Rect a = changed(draw_instances(grey(), one), grey(), cv::Rect(0, 0, W, H));
  const cv::Rect b = changed(draw_instances(grey(), two), grey(), cv::Rect(0, 0, W, H));
  // A single point draws at most a dot 3 pixels wide, with no arrow head.
  EXPECT_LE(a.width, 3);
  EXPECT_GT(b.height, 20) << "arrow head spans above and below the line";
}

TEST(DrawInstances, Errors) {
  auto with = [](auto set) {
    ImagePredictions p;
    set(p);
    return p;
  };
  const ImagePredictions value_errors[] = {
      with([](ImagePredictions& p) {
        // Mask width differs from the image width by one.
        p.masks = at::zeros({1, H, W + 1}, at::kBool);
      }),
      with([](ImagePredictions& p) {
        // Boxes must have exactly four columns.
        p.boxes = at::zeros({1, 5});
      }),
      with([](ImagePredictions& p) {
        // Keypoints need three values per point.
        p.kpts = at::zeros({1, 2, 2});
      }),
      with([](ImagePredictions& p) {
        // Polyline points need two values.
        p.plines = at::zeros({1, 2, 3});
      }),
  };
  for (const auto& p : value_errors) EXPECT_THROW(draw_instances(grey(), p), ValueError);
  const ImagePredictions index_errors[] = {
      with([](ImagePredictions& p) {
        p.boxes = at::zeros({2, 4});
        // cls is shorter than boxes.
        p.cls = at::zeros({1}, at::kLong);
      }),
      with([](ImagePredictions& p) {
        p.boxes = at::zeros({2, 4});
        // scores is shorter than boxes.
        p.scores = at::zeros({1});
      }),
      with([](ImagePredictions& p) {
        p.boxes = at::zeros({1, 4});
        // Class 2 lies beyond the two names given.
        p.cls = at::tensor({2}, at::kLong);
      }),
      with([](ImagePredictions& p) {
        p.kpts = at::zeros({2, 1, 3});
        // cls is shorter than the keypoint rows.
        p.cls = at::zeros({1}, at::kLong);
      }),
  };
  for (const auto& p : index_errors) {
    EXPECT_THROW(draw_instances(grey(), p, std::vector<std::string>{"a", "b"}), IndexError);
  }
  // An empty mask stack is not compared with the image.
  EXPECT_NO_THROW(draw_instances(grey(), with([](ImagePredictions& p) {
                                   p.masks = at::zeros({0, 4, 4});
                                 })));
}

TEST(DrawInstances, SavesAPicture) {
  const cv::Mat img = gradient();
  ImagePredictions p;
  p.boxes = t2({10, 10, 60, 50, 60, 20, 110, 90}, 2, 4);
  p.scores = at::tensor({0.91f, 0.47f});
  p.cls = at::tensor({0, 1}, at::kLong);
  p.masks = at::zeros({2, H, W}, at::kBool);
  // The masks cover rows 15..44 by columns 15..54 and rows 30..79 by columns 70..99, so the
  // sampled points (20, 40), (75, 75) and (95, 70) fall inside them.
  p.masks[0].narrow(0, 15, 30).narrow(1, 15, 40).fill_(true);
  p.masks[1].narrow(0, 30, 50).narrow(1, 70, 30).fill_(true);
  p.kpts = at::tensor({30.f, 30.f, 0.9f, 45.f, 35.f, 0.8f, 80.f, 50.f, 0.7f, 95.f, 70.f, 0.2f})
               .reshape({2, 2, 3});
  p.plines = at::tensor({5.f, 95.f, 40.f, 70.f, 80.f, 95.f, 100.f, 60.f, 115.f, 55.f, 110.f, 30.f})
                 .reshape({2, 3, 2});
  const cv::Mat canvas = draw_instances(img, p, std::vector<std::string>{"car", "person"});
  const auto at = [&](int x, int y) { return canvas.at<cv::Vec3b>(y, x); };
  expect_tinted(canvas, {20, 40}, color_for(0));  // masks
  expect_tinted(canvas, {75, 75}, color_for(1));
  EXPECT_EQ(at(5, 5), gradient_bgr(5, 5));
  EXPECT_EQ(at(35, 50), bgr(color_for(0)));  // boxes
  // (110, 55) lies on the right edge of the second box.
  EXPECT_EQ(at(110, 55), bgr(color_for(1)));
  EXPECT_EQ(at(30, 30), bgr(color_for(0)));  // keypoints above the threshold
  EXPECT_EQ(at(80, 50), bgr(color_for(1)));
  expect_tinted(canvas, {95, 70}, color_for(1));  // confidence 0.2: not drawn
  EXPECT_EQ(at(40, 70), bgr(color_for(0)));       // polylines
  EXPECT_EQ(at(110, 30), bgr(color_for(1)));
  save("draw_instances.png", canvas);
}

}  // namespace
}  // namespace nemrak::utils
