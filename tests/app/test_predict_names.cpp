// The names `nemrak predict` gives its inputs in drawings and exports.
#include <gtest/gtest.h>

#include "predict_names.hpp"

namespace nemrak::app {
namespace {

TEST(PredictNames, RelativeToTheInputsCommonFolder) {
  const struct {
    std::vector<std::string> paths;
    std::vector<std::string> names;
  } cases[] = {
      {{"/d/a.png"}, {"a.png"}},
      {{"/d/a.png", "/d/b.png"}, {"a.png", "b.png"}},
      // Same file name in two folders: the folders tell them apart.
      {{"/d/cam1/a.png", "/d/cam2/a.png"}, {"cam1/a.png", "cam2/a.png"}},
      {{"/d/x/y/a.png", "/d/b.png"}, {"x/y/a.png", "b.png"}},
      {{"/d/a.png", "/d/./sub/../b.png"}, {"a.png", "b.png"}},
      {{"/a.png", "/e/a.png"}, {"a.png", "e/a.png"}},
      {{"/d/ab/a.png", "/d/a/a.png"}, {"ab/a.png", "a/a.png"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_under_common_folder(c.paths), c.names) << c.paths.front();
  }
}

}  // namespace
}  // namespace nemrak::app
