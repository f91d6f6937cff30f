#pragma once
// Writes small annotation files for the reader tests into the build tree.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "output_dir.hpp"

namespace nemrak::test {

// A fresh, empty directory `name` private to the running test.
inline std::string fresh_dir(std::string_view name) {
  return fresh_test_dir("parsers", name).string();
}

inline std::string write_file(const std::string& dir, const std::string& name,
                              std::string_view content) {
  std::filesystem::path path = std::filesystem::path(dir) / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

}  // namespace nemrak::test
