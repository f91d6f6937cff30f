#pragma once
// File helpers shared by the exporter tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace nemrak::exporters::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline nlohmann::ordered_json load_case(const std::string& name) {
  return nlohmann::ordered_json::parse(
      read_text(std::string(NEMRAK_FIXTURES) + "/export/" + name + ".case.json"));
}

inline std::string golden(const std::string& file) {
  return read_text(std::string(NEMRAK_FIXTURES) + "/export/" + file);
}

// A fresh, empty folder for the running test.
inline std::filesystem::path scratch_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const std::filesystem::path dir = std::filesystem::path(NEMRAK_TEST_OUTPUT) / "export" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::size_t files_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace nemrak::exporters::testing
