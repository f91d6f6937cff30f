#pragma once
// Writes small annotation files for the reader tests into the build tree.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace nemrak::test {

// A fresh, empty directory under the test output directory, private to the
// running test (CTest runs the tests of one file in parallel processes).
inline std::string fresh_dir(std::string_view name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string owner = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
  std::filesystem::path dir = std::filesystem::path(NEMRAK_TEST_OUTPUT) / "parsers" / owner / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

inline std::string write_file(const std::string& dir, const std::string& name,
                              std::string_view content) {
  std::filesystem::path path = std::filesystem::path(dir) / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

}  // namespace nemrak::test
