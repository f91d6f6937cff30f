/*
 * Tests of the helpers shared by the exporters: clamping coordinates into the image, choosing an
 * image name, reading the image size, normalising paths, reporting grouped warnings, and list and
 * number access on JSON detections. Most tests are tables of cases, and each failure prints the
 * input that caused it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "expect_error.hpp"
#include "export/export_test_util.hpp"
#include "nemrak/export/common.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/warn.hpp"

namespace nemrak::exporters {
namespace {

using testing::read_text;
using testing::scratch_dir;

TEST(Clamp, LimitsToImageExtent) {
  struct Case {
    double value, limit, expected;
  };
  // Values are clamped into [0, limit]. A value equal to the limit stays, and infinities map to 0
  // or to the limit.
  const Case cases[] = {{12.5, 100, 12.5}, {-3, 100, 0},     {140, 100, 100},
                        {100, 100, 100},   {HUGE_VAL, 7, 7}, {-HUGE_VAL, 7, 0}};
  for (const Case& c : cases) EXPECT_EQ(clamp(c.value, c.limit), c.expected) << c.value;
  // Negative zero comes back as positive zero, and NaN passes through unclamped.
  EXPECT_FALSE(std::signbit(clamp(-0.0, 10)));
  EXPECT_TRUE(std::isnan(clamp(std::nan(""), 10)));
}

TEST(ImageName, BaseNameOrNumberedDefault) {
  struct Case {
    json result;
    std::size_t index;
    std::string expected;
  };
  // export_name is used only when it is a relative path with no "..", empty or "." part;
  // backslashes are turned into slashes. Otherwise the base name of file_name is used, or the base
  // name of name when file_name is null or missing. A base name that is ".." or empty falls back
  // to "image_" plus the index, padded to six digits, so 1234567 keeps all seven digits.
  const Case cases[] = {
      {{{"file_name", "dir/sub/a.jpg"}, {"name", "other.jpg"}}, 0, "a.jpg"},
      {{{"name", "C:\\shots\\b.png"}}, 1, "b.png"},
      {{{"file_name", nullptr}, {"name", "c.png"}}, 2, "c.png"},
      {{{"file_name", "../../etc/passwd"}}, 3, "passwd"},
      {{{"file_name", "up/.."}}, 4, "image_000004"},
      {{{"file_name", "dir/"}}, 5, "image_000005"},
      {json::object(), 1234567, "image_1234567"},
      // A name relative to the images' common folder keeps the folders that tell images apart.
      {{{"export_name", "cam1/a.jpg"}, {"file_name", "a.jpg"}}, 6, "cam1/a.jpg"},
      {{{"export_name", "cam2\\a.jpg"}}, 7, "cam2/a.jpg"},
      {{{"export_name", "../a.jpg"}, {"file_name", "x/b.jpg"}}, 8, "b.jpg"},
      {{{"export_name", "/etc/a.jpg"}}, 9, "image_000009"},
      {{{"export_name", "cam1//a.jpg"}, {"name", "c.jpg"}}, 10, "c.jpg"},
      {{{"export_name", "cam1/./a.jpg"}}, 11, "image_000011"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(image_name(c.result, c.index), c.expected) << c.result.dump();
}

TEST(ImageSize, IntegersAndErrors) {
  // A height of 480.0 is accepted as the integer 480. A missing key raises KeyError naming it, a
  // zero width raises ValueError, and a non-object raises TypeError.
  EXPECT_EQ(image_size(json{{"width", 640}, {"height", 480.0}}),
            (std::pair<std::int64_t, std::int64_t>{640, 480}));
  EXPECT_ERROR(image_size(json{{"width", 640}}), KeyError, "height");
  EXPECT_THROW(image_size(json{{"width", 0}, {"height", 4}}), ValueError);
  EXPECT_THROW(image_size(json::array()), TypeError);
}

TEST(PathValue, NormalisesAsPythonPaths) {
  // Repeated slashes and "." parts are dropped, "" becomes ".", and a trailing slash is removed.
  // ".." is kept unresolved, exactly two leading slashes are kept, and three or more collapse to
  // one.
  const std::pair<std::string, std::string> cases[] = {
      {"a//b/./c.xml", "a/b/c.xml"}, {"./out.json", "out.json"}, {"", "."},     {"dir/", "dir"},
      {"/x/../y", "/x/../y"},        {"//net/x", "//net/x"},     {"///x", "/x"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(path_value(in).string(), out) << in;
}

TEST(ReportIssues, OneWarningPerMessageInTextOrder) {
  WarningCapture capture;
  // Warnings come out sorted by message text, not in the order given. Each carries the path prefix
  // and its count as "(xN)".
  report_issues("out.xml", {{"b second", 2}, {"a first", 1}});
  EXPECT_EQ(capture.texts(),
            (std::vector<std::string>{"out.xml: a first (x1)", "out.xml: b second (x2)"}));
}

TEST(ListHelpers, PythonLikeAccess) {
  // nonempty_list returns nullptr for an empty, null or missing entry and a pointer into the
  // object for a non-empty list; a number raises TypeError, as it does in list_size.
  // finite_float's message joins the image name and the field label.
  const json det = {{"a", json::array()}, {"b", nullptr}, {"c", {1, 2}}, {"d", 5}};
  EXPECT_EQ(nonempty_list(det, "a"), nullptr);
  EXPECT_EQ(nonempty_list(det, "b"), nullptr);
  EXPECT_EQ(nonempty_list(det, "missing"), nullptr);
  EXPECT_EQ(nonempty_list(det, "c"), &det["c"]);
  EXPECT_THROW(nonempty_list(det, "d"), TypeError);
  EXPECT_EQ(list_size(det["c"], "point"), 2u);
  EXPECT_THROW(list_size(det["d"], "point"), TypeError);
  EXPECT_ERROR(finite_float(std::nan(""), "a.jpg", "detection 3 score"), ValueError,
               "image 'a.jpg': detection 3 score is not a finite number (nan)");
}

}  // namespace
}  // namespace nemrak::exporters
