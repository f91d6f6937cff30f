/*
 * Tests the augmentation steps: apply_affine, hsv_jitter and its lookup table, hflip, and
 * scale_translate with its helpers sample_offset, pad_min_side, padded_area and derived_aabb. All
 * randomness comes from the shared np_random state. Tests seed it, then compare the next draw with
 * golden values to count how many draws a call made and which uniform fed each parameter. To place
 * geometry at exact canvas positions, matrix_of_seed learns a seed's matrix on an empty sample and
 * source_of inverts it to float precision. The test then reseeds so that the real run draws the
 * same matrix.
 */
#include "nemrak/data/augment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "data/augment_detail.hpp"
#include "expect_error.hpp"
#include "golden/geometry_values.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/random.hpp"

namespace nemrak::data {
namespace {

namespace g = golden::geometry;
using utils::np_random;

const float kInf = std::numeric_limits<float>::infinity();

// Person has three keypoints, and flip_pairs swaps rows 1 and 2 under hflip. Lane is category 1
// and is marked as a polyline.
Taxonomy person_and_lane() {
  return Taxonomy(Taxonomy::json::parse(R"({"categories": [
      {"name": "person", "keypoints": ["nose", "left", "right"], "flip_pairs": [[1, 2]]},
      {"name": "lane", "is_polyline": true}]})"));
}

// The arguments are width then height, but cv::Mat takes rows first, so they are swapped here.
cv::Mat grey(int w, int h, int value) { return cv::Mat(h, w, CV_8UC3, cv::Scalar::all(value)); }

Sample make_sample(cv::Mat img, std::vector<SampleInstance> instances, std::vector<float> tags) {
  Sample s;
  s.img = std::move(img);
  s.instances = std::move(instances);
  s.tags = std::move(tags);
  return s;
}

// ---------------------------------------------------------------- apply_affine

TEST(ApplyAffine, MapsPointsThroughTheMatrix) {
  // Each (x, y) maps to (a x + b y + c, d x + e y + f). Through scale 2 and shift (10, 20), (-2.5,
  // 4) becomes (5, 28).
  const Points pts{{1, 1}, {-2.5f, 4}};
  EXPECT_EQ(apply_affine(pts, cv::Matx23f(1, 0, 0, 0, 1, 0)), pts);
  EXPECT_EQ(apply_affine(pts, cv::Matx23f(2, 0, 10, 0, 2, 20)), (Points{{12, 22}, {5, 28}}));
  // With swapped axes and shift (0.5, 0.25), (1, 1) becomes (0 + 1 + 0.5, 1 + 0 + 0.25).
  EXPECT_EQ(apply_affine(Point{1, 1}, cv::Matx23d(0, 1, 0.5, 1, 0, 0.25)), (Point{1.5f, 1.25f}));
  EXPECT_TRUE(apply_affine(Points{}, cv::Matx23f(2, 0, 10, 0, 2, 20)).empty());
  // A double translation is added in double, then rounded once.
  EXPECT_EQ(apply_affine(Point{1, 0}, cv::Matx23d(1, 0, 1e-8, 0, 1, 0))[0], 1.0f);
}

// ---------------------------------------------------------------- hsv_jitter

TEST(HsvJitter, TablesWrapHueAndClipSaturationAndValue) {
  // The table is 1 x 256 with three channels, holding the gains for hue, saturation and value. Hue
  // is x * gain wrapped into [0, 180). Saturation and value are x * gain clipped to 255. All three
  // are truncated.
  const cv::Mat lut = detail::hsv_lut(1.015, 2.0, 0.5);
  const auto at = [&](int x) { return lut.at<cv::Vec3b>(0, x); };
  EXPECT_EQ(at(179)[0], 1);    // 181.685 wraps to 1
  EXPECT_EQ(at(100)[0], 101);  // 101.5 truncated
  EXPECT_EQ(at(100)[1], 200);
  EXPECT_EQ(at(200)[1], 255);  // clipped
  EXPECT_EQ(at(255)[2], 127);  // 127.5 truncated
  // A negative hue gain still lands in [0, 180).
  EXPECT_EQ(detail::hsv_lut(-0.5, 1, 1).at<cv::Vec3b>(0, 1)[0], 179);
  EXPECT_EQ(detail::hsv_lut(-1.0, 1, 1).at<cv::Vec3b>(0, 180)[0], 0);
  EXPECT_EQ(detail::hsv_lut(1, -1, 1).at<cv::Vec3b>(0, 9)[1], 0);
}

// Grey has hue 0 and saturation 0, so only the value gain shows, exactly.
TEST(HsvJitter, DrawsThreeUniformsAndScalesGreyByTheValueGain) {
  // The next draw after the call equals the fourth golden value, which shows that hsv_jitter draws
  // exactly three uniforms.
  np_random().seed(7);
  cv::Mat img(1, 4, CV_8UC3);
  const int levels[] = {0, 100, 200, 255};
  for (int i = 0; i < 4; ++i) img.at<cv::Vec3b>(0, i) = cv::Vec3b::all(levels[i]);
  const cv::Mat before = img.clone();
  const cv::Mat out = hsv_jitter(img);
  EXPECT_EQ(np_random().random(), g::SEED7_AFTER_UNIFORM3[0]);
  // The value gain comes from the third uniform scaled by 0.4. Each level is multiplied by it,
  // capped at 255 and truncated.
  const double gv = g::SEED7_UNIFORM3[2] * 0.4 + 1.0;
  for (int i = 0; i < 4; ++i) {
    const int v = static_cast<int>(std::min(levels[i] * gv, 255.0));
    EXPECT_EQ(out.at<cv::Vec3b>(0, i), cv::Vec3b::all(v)) << levels[i];
  }
  // The input image must be left untouched.
  EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
}

TEST(HsvJitter, ZeroGainsStillDrawAndSameStateGivesSameImage) {
  cv::Mat img(8, 8, CV_8UC3);
  cv::randu(img, 0, 256);
  np_random().seed(7);
  // Zero gains still draw three uniforms, so later randomness does not shift with the gains. The
  // result equals a plain RGB to HSV to RGB round trip, which need not give back the input.
  const cv::Mat a = hsv_jitter(img, {.h = 0, .s = 0, .v = 0});
  EXPECT_EQ(np_random().random(), g::SEED7_AFTER_UNIFORM3[0]);
  cv::Mat round_trip;
  cv::cvtColor(img, round_trip, cv::COLOR_RGB2HSV);
  cv::cvtColor(round_trip, round_trip, cv::COLOR_HSV2RGB);
  EXPECT_EQ(cv::norm(a, round_trip, cv::NORM_INF), 0.0);

  // The same seed and the same image give the same output.
  np_random().seed(3);
  const cv::Mat b = hsv_jitter(img);
  np_random().seed(3);
  EXPECT_EQ(cv::norm(b, hsv_jitter(img), cv::NORM_INF), 0.0);
}

TEST(HsvJitter, RejectsOtherImages) {
  // Only non-empty 8-bit three-channel images are accepted.
  EXPECT_THROW(hsv_jitter(cv::Mat()), ValueError);
  EXPECT_THROW(hsv_jitter(cv::Mat(4, 4, CV_8UC1)), ValueError);
  EXPECT_THROW(hsv_jitter(cv::Mat(4, 4, CV_16UC3)), ValueError);
}

// ---------------------------------------------------------------- hflip

TEST(Hflip, MirrorsImageAndEveryGeometry) {
  const Taxonomy tax = person_and_lane();
  cv::Mat img = grey(100, 2, 0);
  img.at<cv::Vec3b>(1, 0) = {1, 2, 3};
  // held shares pixels with img. Because held is unchanged after the flip, hflip writes into a new
  // buffer rather than flipping the shared one.
  const cv::Mat held = img;  // a holder sharing the sample's image
  SampleInstance person;
  person.box = Box{10, 5, 30, 25};
  person.polygon = {{{0, 1}, {100, 2}, {50, 3}}};
  person.keypoints = Keypoints{{10, 11, 2}, {20, 21, 1}, {30, 31, 0}};
  person.polyline = Points{{40, 7}, {60, 9}};
  SampleInstance lane;
  lane.cls = 1;
  lane.polyline = Points{{30, 9}, {50, 5}, {70, 1}};  // mirrored ends share x = 30
  Sample s = make_sample(img, {person, lane}, {1.0f, 0.0f});

  // hflip returns the sample it was given, so calls can be chained.
  EXPECT_EQ(&hflip(s, tax), &s);
  EXPECT_EQ(s.img.at<cv::Vec3b>(1, 99), cv::Vec3b(1, 2, 3));
  EXPECT_EQ(held.at<cv::Vec3b>(1, 0), cv::Vec3b(1, 2, 3));
  EXPECT_TRUE(s.img.isContinuous());
  const SampleInstance& p = s.instances[0];
  // x maps to 100 - x and the corners are swapped, so 10..30 becomes 70..90. Polygon points keep
  // their order. Polyline points are mirrored and then reversed: (40, 7), (60, 9) mirror to (60,
  // 7), (40, 9) and are stored as (40, 9), (60, 7).
  EXPECT_EQ(p.box, (Box{70, 5, 90, 25}));
  EXPECT_EQ(p.polygon, (Rings{{{100, 1}, {0, 2}, {50, 3}}}));
  // Rows 1 and 2 trade places; the unlabelled row is zeroed.
  EXPECT_EQ(p.keypoints, (Keypoints{{90, 11, 2}, {0, 0, 0}, {80, 21, 1}}));
  EXPECT_EQ(p.polyline, (Points{{40, 9}, {60, 7}}));
  EXPECT_EQ(s.instances[1].polyline, (Points{{30, 1}, {50, 5}, {70, 9}}));
  EXPECT_EQ(s.tags, (std::vector<float>{1.0f, 0.0f}));
}

// With fractional coordinates on a 9-pixel-wide image, two flips restore every value exactly.
TEST(Hflip, TwiceRestoresImageAndGeometry) {
  const Taxonomy tax = person_and_lane();
  cv::Mat img(6, 9, CV_8UC3);
  cv::randu(img, 0, 256);
  SampleInstance inst;
  inst.box = Box{1.25f, 2, 7.5f, 3};
  inst.polygon = {{{0.5f, 1}, {8.75f, 2}, {3, 5}}};
  inst.keypoints = Keypoints{{1.5f, 2, 2}, {2.5f, 3, 1}, {3.5f, 4, 1}};
  inst.polyline = Points{{1, 1}, {8, 2}};
  Sample s = make_sample(img.clone(), {inst}, {});
  hflip(s, tax);
  hflip(s, tax);
  EXPECT_EQ(cv::norm(s.img, img, cv::NORM_INF), 0.0);
  EXPECT_EQ(s.instances[0].box, inst.box);
  EXPECT_EQ(s.instances[0].polygon, inst.polygon);
  EXPECT_EQ(s.instances[0].keypoints, inst.keypoints);
  EXPECT_EQ(s.instances[0].polyline, inst.polyline);
}

TEST(Hflip, KeypointCountMustMatchTheCategory) {
  const Taxonomy tax = person_and_lane();
  SampleInstance bad;
  bad.box = Box{10, 5, 30, 25};
  bad.keypoints = Keypoints(4, Keypoint{1, 1, 2});
  Sample s = make_sample(grey(100, 2, 0), {bad}, {});
  // The check comes after the box is mirrored, so the error leaves the sample partly changed.
  EXPECT_ERROR(hflip(s, tax), ValueError, "instance has 4 keypoints but category 0 defines 3");
  EXPECT_EQ(s.instances[0].box, (Box{70, 5, 90, 25}));  // already mirrored

  // Without keypoint rows the taxonomy is never asked, whatever the class.
  SampleInstance none;
  // Class 99 is not in the taxonomy, yet nothing throws, because no keypoint rows means the
  // taxonomy is never asked.
  none.cls = 99;
  SampleInstance empty_rows = none;
  empty_rows.keypoints = Keypoints{};
  Sample ok = make_sample(grey(10, 2, 0), {none, empty_rows}, {});
  EXPECT_NO_THROW(hflip(ok, tax));
  EXPECT_EQ(ok.instances[1].keypoints, Keypoints{});
}

// ---------------------------------------------------------------- scale_translate

TEST(SampleOffset, RangesKeepCoverOrFillTheCanvas) {
  // cov is the square root of the minimum area cover, about 0.7746. When cov * extent is below
  // size, the offset lies in [cov * extent - extent, size - cov * extent]. For 400 that is 309.84
  // - 400 = -90.16 up to 640 - 309.84 = 330.16. Otherwise it lies in [size - extent, 0], so for
  // 1000 it is [-360, 0].
  const double cov = std::pow(detail::MIN_CANVAS_COVER, 0.5);
  struct Case {
    double extent, lo, hi;
  };
  // The full-cover branch starts at want == size exactly.
  double exact = 640.0 / cov;
  while (cov * exact < 640.0) exact = std::nextafter(exact, 1e9);
  while (cov * exact > 640.0) exact = std::nextafter(exact, 0.0);
  ASSERT_EQ(cov * exact, 640.0);
  const Case cases[] = {
      {400, cov * 400 - 400, 640 - cov * 400},  // about [-90.16, 330.16]
      {1000, -360, 0},
      {exact, 640 - exact, 0},
  };
  for (const Case& c : cases) {
    np_random().seed(7);
    const double got = detail::sample_offset(c.extent, 640, cov);
    // The offset is lo + (hi - lo) * u, where u is the first golden draw of seed 7.
    EXPECT_EQ(got, c.lo + (c.hi - c.lo) * g::SEED7_RANDOM[0]) << c.extent;
  }
  EXPECT_NEAR(cases[0].lo, -90.16, 0.005);
  EXPECT_NEAR(cases[0].hi, 330.16, 0.005);
}

TEST(PaddedBoxes, ThinSidesWidenAboutTheCentre) {
  // Any side shorter than the minimum (1 by default) is widened about its centre. A zero height at
  // y 300 becomes 299.5..300.5. The width of -1 from 5 to 4 becomes the ordered 4..5. With a
  // minimum of 4, width 3 centred at 1.5 becomes -0.5..3.5.
  EXPECT_EQ(detail::pad_min_side({100, 300, 200, 300}), (Box{100, 299.5f, 200, 300.5f}));
  EXPECT_EQ(detail::pad_min_side({5, 5, 4, 9}), (Box{4, 5, 5, 9}));  // negative width
  EXPECT_EQ(detail::pad_min_side({0, 0, 3, 2}, 4.0), (Box{-0.5f, -1, 3.5f, 3}));
  // The area is taken after padding: 100 x 1 = 100, and 0.5 x 0.25 padded to 2 x 2 gives 4.
  EXPECT_EQ(detail::padded_area({100, 300, 200, 300}), 100.0);
  EXPECT_EQ(detail::padded_area({0, 0, 0.5f, 0.25f}, 2.0), 4.0);
}

TEST(DerivedAabb, CoversRingsPolylineAndLabelledKeypoints) {
  // The bounds cover polygon points, polyline points and keypoints with v > 0. With none of these
  // the result is nullopt. Here x runs from -3 (ring) to 7 (keypoint) and y from 2 (ring) to 20
  // (polyline). The empty ring and the v = 0 keypoint at 500 add nothing.
  SampleInstance inst;
  EXPECT_EQ(detail::derived_aabb(inst), std::nullopt);
  inst.keypoints = Keypoints{{500, 500, 0}};
  EXPECT_EQ(detail::derived_aabb(inst), std::nullopt);
  inst.keypoints = Keypoints{{500, 500, 0}, {7, 8, 1}};
  inst.polygon = {{{-3, 4}, {2, 2}, {1, 9}}, {}};
  inst.polyline = Points{{0, 20}};
  EXPECT_EQ(detail::derived_aabb(inst), (Box{-3, 2, 7, 20}));
}

// Scale 1 on a 640 x 640 image: only the two offsets are random, and the
// matrix of a seed is learnt from a first run. Under seed 1 every canvas
// coordinate used below is the exact image of some float32 source value.
const ScaleTranslateOptions kUnitScale{.s_range = {1.0, 1.0}};
constexpr std::int64_t kSeed = 1;

// The matrix is learnt on an empty 640 x 640 sample. Callers reseed with the same seed and run on
// a 640 x 640 image with unit scale, relying on the draws not depending on the instances.
cv::Matx23f matrix_of_seed(std::int64_t seed) {
  np_random().seed(seed);
  Sample probe = make_sample(grey(640, 640, 0), {}, {});
  scale_translate(probe, kUnitScale);
  return *probe.affine;
}

// The source point that the matrix maps exactly onto `target`.
Point source_of(Point target, const cv::Matx23f& M) {
  // This starts from the target minus the translation, since the scale is 1. It then steps each
  // coordinate by up to 16 ulps toward the target until the float mapping hits it exactly. The
  // EXPECT fails if no exact preimage was reached.
  Point p{target[0] - M(0, 2), target[1] - M(1, 2)};
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 16 && apply_affine(p, M)[c] != target[c]; ++i) {
      p[c] = std::nextafter(p[c], apply_affine(p, M)[c] < target[c] ? kInf : -kInf);
    }
  }
  EXPECT_EQ(apply_affine(p, M), target);
  return p;
}

Box source_box(const Box& b, const cv::Matx23f& M) {
  const Point p1 = source_of({b[0], b[1]}, M);
  const Point p2 = source_of({b[2], b[3]}, M);
  return {p1[0], p1[1], p2[0], p2[1]};
}

TEST(ScaleTranslate, DrawOrderAndMatrixWithoutZoom) {
  // With defaults there are three draws: the scale, then the x offset, then the y offset. The
  // scale is the drawn factor times 640 / 1280, the ratio that fits the longest side.
  np_random().seed(11);
  Sample s = make_sample(grey(1280, 720, 9), {}, {});
  scale_translate(s);
  EXPECT_EQ(np_random().random(), g::SEED11_NEXT[2]);  // exactly three draws
  const double cov = std::pow(0.6, 0.5);
  const double sr = g::SEED11_UNIFORM[0] * 0.5;
  // This repeats sample_offset with cov = sqrt(0.6), applied to each scaled extent with its own
  // golden draw.
  const auto offset = [&](double extent, double u) {
    const double want = cov * extent;
    const double lo = want >= 640 ? 640 - extent : want - extent;
    const double hi = want >= 640 ? 0.0 : 640 - want;
    return lo + (hi - lo) * u;
  };
  const cv::Matx23f M = *s.affine;
  EXPECT_EQ(M(0, 0), static_cast<float>(sr));
  EXPECT_EQ(M(1, 1), static_cast<float>(sr));
  EXPECT_EQ(M(0, 1), 0.0f);
  EXPECT_EQ(M(1, 0), 0.0f);
  EXPECT_EQ(M(0, 2), static_cast<float>(offset(1280 * sr, g::SEED11_NEXT[0])));
  EXPECT_EQ(M(1, 2), static_cast<float>(offset(720 * sr, g::SEED11_NEXT[1])));
  EXPECT_EQ(s.img.size(), cv::Size(640, 640));
  EXPECT_EQ(s.img.type(), CV_8UC3);
}

TEST(ScaleTranslate, ZoomDrawsFirstAndNeverPassesNativeScale) {
  // seed(7) draws 0.076 first: below 0.5, a zoomed window.
  ASSERT_LT(g::SEED7_RANDOM[0], 0.5);
  struct Case {
    int w, h;
    std::pair<double, double> zoom;
    double sr;
  };
  const Case cases[] = {
      {2560, 1440, {2.0, 2.0}, 0.5},  // r 0.25
      {800, 450, {2.0, 2.0}, 1.0},    // r 0.8, capped
  };
  for (const Case& c : cases) {
    np_random().seed(7);
    Sample s = make_sample(grey(c.w, c.h, 0), {}, {});
    scale_translate(s, {.native_crop_p = 0.5, .native_zoom = c.zoom});
    EXPECT_EQ((*s.affine)(0, 0), static_cast<float>(c.sr));
    // The next draw equals the fifth golden value, so exactly four were used: decision, zoom and
    // two offsets.
    EXPECT_EQ(np_random().random(), g::SEED7_RANDOM[4]);  // four draws
  }
  // Not taken: the scale comes from s_range after the decision draw.
  np_random().seed(7);
  Sample s = make_sample(grey(1280, 720, 0), {}, {});
  // 0.076 is not below 0.05, so the scale comes from s_range: 1.0 * 640 / 1280 = 0.5.
  scale_translate(s, {.s_range = {1.0, 1.0}, .native_crop_p = 0.05});
  EXPECT_EQ((*s.affine)(0, 0), 0.5f);
}

struct KeepCase {
  // canvas_box is where the box should land after the transform, and stored is the clipped box
  // expected to remain.
  const char* name;
  Box canvas_box;
  bool kept;
  Box stored;
  double min_keep_area = 0.2;
};

TEST(ScaleTranslate, KeepsInstancesByVisibleShareOfThePaddedBox) {
  // An instance is kept when its visible area divided by its padded area reaches min_keep_area.
  // The 600..700 box shows 40 of 100 columns, giving 0.4. The 630..730 box shows 10, giving 0.1,
  // and is dropped. A share of exactly 0.2 is kept. With min_keep_area 0, a box fully off the
  // canvas is kept and clipped to (640, 0, 640, 0).
  const KeepCase cases[] = {
      {"share 0.4", {600, 100, 700, 200}, true, {600, 100, 640, 200}},
      {"share 0.1", {630, 100, 730, 200}, false, {}},
      {"share exactly 0.2", {620, 100, 720, 200}, true, {620, 100, 640, 200}},
      {"inside", {10, 20, 30, 40}, true, {10, 20, 30, 40}},
      {"off the canvas, min_keep_area 0", {700, -50, 720, -10}, true, {640, 0, 640, 0}, 0.0},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Matx23f M = matrix_of_seed(kSeed);
    SampleInstance inst;
    inst.box = source_box(c.canvas_box, M);
    // Reseeding makes this run draw the matrix that source_box was built from.
    np_random().seed(kSeed);
    Sample s = make_sample(grey(640, 640, 0), {inst}, {});
    scale_translate(s, {.s_range = {1.0, 1.0}, .min_keep_area = c.min_keep_area});
    ASSERT_EQ(s.instances.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(s.instances[0].box, c.stored);
    }
  }
}

TEST(ScaleTranslate, KeypointVisibilityOnAndOffTheCanvas) {
  const cv::Matx23f M = matrix_of_seed(kSeed);
  // A keypoint exactly on the border x = 640 stays. One ulp beyond is zeroed, as is the row with
  // visibility 0.5.
  const float beyond = std::nextafter(640.0f, kInf);
  const Point on_edge = source_of({640, 0}, M);
  const Point off = source_of({beyond, 10}, M);
  const Point inside = source_of({20, 30}, M);
  SampleInstance inst;
  inst.box = source_box({0, 0, 100, 100}, M);
  inst.keypoints = Keypoints{{on_edge[0], on_edge[1], 2},
                             {off[0], off[1], 1},
                             {inside[0], inside[1], 1},
                             {inside[0], inside[1], 0.5f}};
  const Keypoints held = *inst.keypoints;
  np_random().seed(kSeed);
  Sample s = make_sample(grey(640, 640, 0), {inst}, {});
  scale_translate(s, kUnitScale);
  ASSERT_EQ(s.instances.size(), 1u);
  EXPECT_EQ(s.instances[0].keypoints, (Keypoints{{640, 0, 2}, {0, 0, 0}, {20, 30, 1}, {0, 0, 0}}));
  // The source instance's keypoints are unchanged, so the sample works on its own copy.
  EXPECT_EQ(inst.keypoints, held);
}

TEST(ScaleTranslate, BoxlessInstancesUseTheirDerivedBox) {
  const cv::Matx23f M = matrix_of_seed(kSeed);
  const auto src = [&](float x, float y) { return source_of({x, y}, M); };
  // Wire is a zero-height polyline whose derived box pads to 100 x 1 and lies inside, so it is
  // kept with no box and its polyline unclipped. Point's derived box, 639.5..640.5, is half
  // visible. Gone and nothing have no visible derived box and are dropped.
  SampleInstance wire;  // thin polyline: padded to 1 pixel, kept, not clipped
  wire.polyline = Points{src(100, 300), src(200, 300)};
  SampleInstance point;  // one keypoint on the right border: share 0.5
  point.keypoints = Keypoints{{src(640, 320)[0], src(640, 320)[1], 2}};
  SampleInstance gone;  // its only keypoint leaves the canvas
  gone.keypoints = Keypoints{{src(700, 320)[0], src(700, 320)[1], 2}};
  SampleInstance nothing;  // no geometry and no labelled keypoint
  nothing.keypoints = Keypoints{{1, 1, 0}};
  // The ring's bounds span 600..680, so 40 of 80 columns show, a share of 0.5. It is kept with 680
  // unclipped, and its cls and ignore flag carry over without a taxonomy.
  SampleInstance ring;  // kept through its ring, which stays unclipped
  ring.cls = 4;
  ring.ignore = true;
  ring.polygon = {{src(600, 10), src(680, 10), src(600, 90)}};

  np_random().seed(kSeed);
  Sample s = make_sample(grey(640, 640, 0), {wire, point, gone, nothing, ring}, {0.5f});
  scale_translate(s, kUnitScale);
  ASSERT_EQ(s.instances.size(), 3u);
  EXPECT_EQ(s.instances[0].polyline, (Points{{100, 300}, {200, 300}}));
  EXPECT_EQ(s.instances[0].box, std::nullopt);
  EXPECT_EQ(s.instances[1].keypoints, (Keypoints{{640, 320, 2}}));
  EXPECT_EQ(s.instances[2].cls, 4);
  EXPECT_EQ(s.instances[2].polygon, (Rings{{{600, 10}, {680, 10}, {600, 90}}}));
  EXPECT_EQ(s.tags, std::vector<float>{0.5f});
}

TEST(ScaleTranslate, ImageAndAnnotationsStayInRegister) {
  // A white 40 x 40 square is placed under the instance's box. After scaling and shifting, the
  // pixel at the new box centre must still be white, which shows the image and the box went
  // through the same matrix.
  cv::Mat img = grey(1280, 720, 0);
  img(cv::Rect(600, 300, 40, 40)).setTo(cv::Scalar::all(255));
  SampleInstance inst;
  inst.box = Box{600, 300, 640, 340};
  np_random().seed(21);
  Sample s = make_sample(img, {inst}, {});
  // pad_value fills the canvas that the image does not cover.
  scale_translate(s, {.pad_value = 7});
  const Box& b = *s.instances[0].box;
  const cv::Point centre(cvRound((b[0] + b[2]) / 2), cvRound((b[1] + b[3]) / 2));
  EXPECT_EQ(s.img.at<cv::Vec3b>(centre), cv::Vec3b::all(255));
  EXPECT_EQ(s.img.at<cv::Vec3b>(0, 0), cv::Vec3b::all(7));  // random offsets leave a margin here
}

TEST(ScaleTranslate, EmptyCanvasIsRefusedBeforeAnyDraw) {
  // A size of zero or below must throw before any draw. The next draw then equals the first draw
  // of a fresh RandomState(1), and the image and affine are untouched.
  np_random().seed(1);
  const double next = utils::RandomState(1).random();
  for (int size : {0, -640}) {
    Sample s = make_sample(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(7)), {SampleInstance{}}, {});
    EXPECT_ERROR(scale_translate(s, {.size = size}), ValueError,
                 "scale_translate size must be positive, got " + std::to_string(size));
    EXPECT_EQ(s.img.rows, 8);
    EXPECT_FALSE(s.affine);
  }
  EXPECT_EQ(np_random().random(), next);
}

TEST(ScaleTranslate, ZeroSizedImageChangesNothing) {
  np_random().seed(1);
  const double next = utils::RandomState(1).random();
  // The zero-row image raises ZeroDivisionError, consumes no draw, and leaves the image, matrix
  // and instances as they were.
  Sample s = make_sample(cv::Mat(0, 10, CV_8UC3), {SampleInstance{}}, {});
  EXPECT_ERROR(scale_translate(s), ZeroDivisionError, "division by zero");
  EXPECT_EQ(s.img.rows, 0);
  EXPECT_FALSE(s.affine);
  EXPECT_EQ(s.instances.size(), 1u);
  EXPECT_EQ(np_random().random(), next);
}

}  // namespace
}  // namespace nemrak::data
