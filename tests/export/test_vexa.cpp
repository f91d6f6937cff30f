/*
 * Tests of the VEXA XML writer: golden files written with and without the score attribute, and the
 * normalised path that it returns and puts before each warning. Failures must leave an earlier
 * file unchanged and warn nothing. A missing output folder is an error, and pts_attr's point
 * formatting is checked. Each failing image is written after an image holding a two-point polygon,
 * so the failure test also shows that nothing noted for earlier images reaches the warnings.
 */
#include <gtest/gtest.h>

#include "export/export_test_util.hpp"
#include "export/vexa_detail.hpp"
#include "nemrak/export/common.hpp"
#include "nemrak/export/vexa.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/warn.hpp"

namespace nemrak::exporters {
namespace {

using json = nlohmann::ordered_json;
using namespace testing;

TEST(WriteVexaXml, GoldenFiles) {
  for (const std::string name : {"vexa_full", "vexa_plain", "vexa_empty"}) {
    expect_golden_case(name, ".xml", [](const json& c, const std::filesystem::path& path) {
      return write_vexa_xml(c["results"].get<std::vector<json>>(), path,
                            c["class_names"].get<std::vector<std::string>>(),
                            c["score_attr"].get<bool>());
    });
  }
}

TEST(WriteVexaXml, ReturnsNormalisedPathAndPrefixesWarningsWithIt) {
  const auto dir = scratch_dir();
  const json result = {{"width", 4}, {"height", 4}, {"detections", {{{"cls", "a"}}}}};
  WarningCapture capture;
  // The "//./" in the given path is collapsed away. The detection has a class but no geometry, so
  // it is skipped with one warning.
  const auto out = write_vexa_xml({result}, dir.string() + "//./out.xml");
  EXPECT_EQ(out, dir / "out.xml");
  EXPECT_EQ(capture.texts(), std::vector<std::string>{(dir / "out.xml").string() +
                                                      ": detection with no geometry skipped (x1)"});
}

TEST(WriteVexaXml, FailureLeavesExistingFileAndWarnsNothing) {
  const json ok_det = {{"cls", "a"}, {"box", {1, 1, 2, 2}}};
  const json degenerate = {{"cls", "a"}, {"polygons", {{{0, 0}, {1, 1}}}}};
  auto image = [&](json dets) {
    return json{{"file_name", "im.jpg"}, {"width", 10}, {"height", 10}, {"detections", dets}};
  };
  struct Case {
    const char* name;
    json result;
    std::string message;  // empty: only the error kind is checked
  };
  // KeyError's message is the missing key. The first case's missing "cls" comes after an earlier
  // detection of the same image.
  const Case key_errors[] = {
      {"geometry without cls", image({degenerate, {{"box", {1, 1, 2, 2}}}}), "cls"},
      {"no height", json{{"width", 3}}, "height"},
  };
  // A short box reports how many values it got. Non-finite values are reported as "(nan)" or
  // "(inf)", after the image name and the detection index.
  const Case value_errors[] = {
      {"box of three", image({{{"cls", "a"}, {"box", {1, 2, 3}}}}),
       "detection 0 box: not enough values to unpack (expected 4, got 3)"},
      {"nan coordinate", image({ok_det, {{"cls", "a"}, {"polyline", {{1, 2}, {std::nan(""), 3}}}}}),
       "image 'im.jpg': detection 1 polyline is not a finite number (nan)"},
      {"infinite score", image({{{"cls", "a"}, {"box", {1, 1, 2, 2}}, {"score", HUGE_VAL}}}),
       "image 'im.jpg': detection 0 score is not a finite number (inf)"},
      {"nan tag", json{{"width", 3}, {"height", 3}, {"tags", {{"t", std::nan("")}}}}, ""},
      {"control character in label", image({{{"cls", "a\x02"}, {"box", {1, 1, 2, 2}}}}), ""},
      {"invalid UTF-8 name", json{{"file_name", "caf\xC3"}, {"width", 3}, {"height", 3}}, ""},
  };
  const Case type_errors[] = {
      {"null detections", image(nullptr), ""},
      {"tags not a map", json{{"width", 3}, {"height", 3}, {"tags", {1, 2}}}, ""},
  };
  const auto path = scratch_dir() / "out.xml";
  // The type of kind, through decltype, is the exception type that expect_failure_keeps_file must
  // see.
  auto check = [&](const Case& c, auto kind) {
    SCOPED_TRACE(c.name);
    expect_failure_keeps_file<decltype(kind)>(path, c.message, [&] {
      write_vexa_xml({image({degenerate}), c.result}, path);
    });
  };
  for (const Case& c : key_errors) check(c, KeyError(""));
  for (const Case& c : value_errors) check(c, ValueError(""));
  for (const Case& c : type_errors) check(c, TypeError(""));
}

TEST(WriteVexaXml, MissingFolderFailsWithoutWarning) {
  const json result = {{"width", 4}, {"height", 4}, {"detections", {{{"cls", "a"}}}}};
  WarningCapture capture;
  EXPECT_THROW(write_vexa_xml({result}, scratch_dir() / "missing" / "out.xml"), OSError);
  EXPECT_EQ(capture.count(), 0u);
}

TEST(PtsAttr, PairsClampedWithTwoDecimals) {
  // Each point becomes "x,y" with two decimals, and points are joined by ";". Values after the
  // first two are ignored.
  EXPECT_EQ(detail::pts_attr(json{{10, 20.5}, {30, 40, 2}}, 100, 100, "i", "p"),
            "10.00,20.50;30.00,40.00");
  // (-1, 120.456) in a 100 by 50 image is clamped to (0, 50). An empty list gives an empty string,
  // and a point with one value raises IndexError.
  EXPECT_EQ(detail::pts_attr(json{{-1, 120.456}}, 100, 50, "i", "p"), "0.00,50.00");
  EXPECT_EQ(detail::pts_attr(json::array(), 100, 100, "i", "p"), "");
  EXPECT_THROW(detail::pts_attr(json{{1}}, 100, 100, "i", "p"), IndexError);
}

}  // namespace
}  // namespace nemrak::exporters
