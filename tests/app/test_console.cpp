// The one error line of a failure, whatever the library that raised it.
#include <gtest/gtest.h>

#include <c10/util/Exception.h>

#include <opencv2/core.hpp>
#include <stdexcept>

#include "console.hpp"
#include "nemrak/data/taxonomy.hpp"

namespace nemrak::app {
namespace {

TEST(ErrorText, OneLineWithoutTracesOrLocations) {
  const c10::Error torch_error(
      c10::SourceLocation{"parse", "Device.cpp", 56},
      "Expected one of cpu, cuda device type at start of device string: gpu");
  EXPECT_EQ(error_text(torch_error),
            "Expected one of cpu, cuda device type at start of device string: gpu");
  const cv::Exception cv_error(-215, "!_src.empty()", "cvtColor", "color.cpp", 182);
  EXPECT_EQ(error_text(cv_error), "OpenCV: !_src.empty()");
  EXPECT_EQ(error_text(std::runtime_error("first\nsecond\n")), "first second");

  data::Taxonomy taxonomy(nlohmann::ordered_json::parse(R"({"categories": [{"name": "car"}]})"));
  try {
    taxonomy.category_id("dog", "a.xml image 1.png");
    FAIL() << "the label is unknown";
  } catch (const data::UnknownLabelError& e) {
    // No command takes an `ignore_unknown` setting: the advice names what exists.
    EXPECT_EQ(error_text(e),
              "unknown category label 'dog' (a.xml image 1.png); add it (or an alias) to "
              "taxonomy.yaml (`nemrak data check DATA_YAML TAXONOMY_YAML` lists every label it "
              "does not know)");
  }
}

}  // namespace
}  // namespace nemrak::app
