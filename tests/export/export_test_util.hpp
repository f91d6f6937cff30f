#pragma once
// File helpers and shared checks of the exporter tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "expect_error.hpp"
#include "nemrak/export/common.hpp"
#include "nemrak/utils/files.hpp"
#include "nemrak/utils/warn.hpp"
#include "output_dir.hpp"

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
inline std::filesystem::path scratch_dir() { return nemrak::test::fresh_test_dir("export"); }

inline std::size_t files_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Golden case `name`: `write(case, path)` writes the case's results to
// <name><extension> in a fresh folder and returns the path written; the path,
// the file and the warnings (each after "{path}: ") must be the golden ones.
template <class Write>
void expect_golden_case(const std::string& name, const std::string& extension, Write&& write) {
  SCOPED_TRACE(name);
  const nlohmann::ordered_json c = load_case(name);
  const auto path = scratch_dir() / (name + extension);
  std::vector<std::string> expected_warnings;
  for (const auto& w : c["warnings"])
    expected_warnings.push_back(path.string() + ": " + w.get<std::string>());
  WarningCapture capture;
  EXPECT_EQ(write(c, path), path);
  EXPECT_EQ(read_text(path), golden(name + extension));
  EXPECT_EQ(capture.texts(), expected_warnings);
}

// `write` must fail with E (and `message`, unless empty) and warn nothing,
// leaving `path`, written as "previous" beforehand, unchanged and the only
// file in its folder.
template <class E, class Write>
void expect_failure_keeps_file(const std::filesystem::path& path, const std::string& message,
                               Write&& write) {
  utils::replace_file(path, "previous");
  WarningCapture capture;
  if (message.empty()) {
    NEMRAK_EXPECT_THROWN(write(), E, error_text_has, "");
  } else {
    NEMRAK_EXPECT_THROWN(write(), E, error_text_is, message);
  }
  EXPECT_EQ(read_text(path), "previous");
  EXPECT_EQ(files_in(path.parent_path()), 1u);
  EXPECT_EQ(capture.count(), 0u);
}

}  // namespace nemrak::exporters::testing
