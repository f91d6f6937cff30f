#pragma once
// Where the tests write files: under NEMRAK_TEST_OUTPUT, in a folder of the
// running test's own. CTest runs the shards of every test program in
// parallel, so two tests must never share a path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace nemrak::test {

// <NEMRAK_TEST_OUTPUT>/<area>/<Suite.Test> of the running test ("global"
// outside a test), created when missing.
inline std::filesystem::path test_dir(std::string_view area) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string owner = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
  for (char& c : owner) {
    if (c == '/') c = '_';  // parameterised tests
  }
  const std::filesystem::path dir = std::filesystem::path(NEMRAK_TEST_OUTPUT) / area / owner;
  std::filesystem::create_directories(dir);
  return dir;
}

// test_dir(area), or its subfolder `sub`, emptied.
inline std::filesystem::path fresh_test_dir(std::string_view area, std::string_view sub = {}) {
  std::filesystem::path dir = test_dir(area);
  if (!sub.empty()) dir /= sub;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace nemrak::test
