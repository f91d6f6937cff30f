/*
 * Tests the checks shared by the XML readers: the root-tag check, the width and height parser, and
 * the finite-coordinate check. Each failing case is matched against the full message, which starts
 * with the file path and names the image, label or format involved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "expect_error.hpp"
#include "nemrak/data/parsers/dispatch.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::data::parsers {
namespace {

TEST(RequireRoot, NamesTheRootFoundAndTheFormat) {
  EXPECT_NO_THROW(require_root("annotation", "annotation", "VOC", "a.xml"));
  // The tag comparison is case-sensitive, and the message quotes the tag found even when it is
  // empty.
  EXPECT_ERROR(require_root("Annotation", "annotation", "VOC", "a.xml"), ValueError,
               "a.xml: root tag 'Annotation' is not a VOC 'annotation' file");
  EXPECT_ERROR(require_root("", "annotations", "VEXA 1.1", "b.xml"), ValueError,
               "b.xml: root tag '' is not a VEXA 1.1 'annotations' file");
}

TEST(RequireSize, AcceptsPositiveWholeNumbers) {
  const struct {
    std::optional<std::string_view> w, h;
    std::pair<int, int> size;
  } cases[] = {
      {"640", "480", {640, 480}},
      {" 1280\n", "+720", {1280, 720}},
      {"500.0", "1", {500, 1}},
  };
  // Surrounding whitespace, a leading '+' and a zero fraction are accepted. The result is (width,
  // height).
  for (const auto& c : cases) EXPECT_EQ(require_size(c.w, c.h, "a.xml", "img.jpg"), c.size);
}

TEST(RequireSize, RejectsMissingNonNumericAndNonPositive) {
  const struct {
    std::optional<std::string_view> w, h;
    std::string_view message;
  } cases[] = {
      {std::nullopt, "480", "a.xml: image 'sub/img.jpg' has no width"},
      {"640", std::nullopt, "a.xml: image 'sub/img.jpg' has no height"},
      {"", "480", "a.xml: image 'sub/img.jpg' has invalid width '' (expected a positive integer)"},
      {"abc", "480",
       "a.xml: image 'sub/img.jpg' has invalid width 'abc' (expected a positive integer)"},
      {"640", "0",
       "a.xml: image 'sub/img.jpg' has invalid height '0' (expected a positive integer)"},
      {"640", "-3",
       "a.xml: image 'sub/img.jpg' has invalid height '-3' (expected a positive integer)"},
      {"640.5", "480",
       "a.xml: image 'sub/img.jpg' has invalid width '640.5' (expected a positive integer)"},
      {"nan", "480",
       "a.xml: image 'sub/img.jpg' has invalid width 'nan' (expected a positive integer)"},
      {"3000000000", "480",
       "a.xml: image 'sub/img.jpg' has invalid width '3000000000' (expected a positive integer)"},
  };
  // Among the rejects are a true fraction, nan, and 3000000000, which lies above the largest
  // 32-bit int, 2147483647. The width is checked first, and a missing value is reported as missing
  // rather than invalid.
  for (const auto& c : cases) {
    EXPECT_ERROR(require_size(c.w, c.h, "a.xml", "sub/img.jpg"), ValueError, c.message);
  }
}

TEST(RequireFinite, FailsOnNanOrInfinityOnly) {
  // 3e38 is close to the float maximum but finite, so it passes; only NaN or infinity fails.
  Box ok{0.0f, -1.0f, 3e38f, 5.0f};
  EXPECT_NO_THROW(require_finite(ok, "a.xml", "img.jpg", "car", "box"));
  // An empty point list passes the check.
  EXPECT_NO_THROW(require_finite(Points{}, "a.xml", "img.jpg", "car", "polyline"));

  Box bad_box{0.0f, NAN, 1.0f, 1.0f};
  Points bad_points{{1.0f, 2.0f}, {INFINITY, 0.0f}};
  EXPECT_ERROR(require_finite(bad_box, "a.xml", "img.jpg", "car", "box"), ValueError,
               "a.xml: image 'img.jpg' label 'car': non-finite box coordinates");
  EXPECT_ERROR(require_finite(bad_points, "a.xml", "img.jpg", "lane", "polyline"), ValueError,
               "a.xml: image 'img.jpg' label 'lane': non-finite polyline coordinates");
}

}  // namespace
}  // namespace nemrak::data::parsers
