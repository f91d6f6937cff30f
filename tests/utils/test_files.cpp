#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/files.hpp"
#include "output_dir.hpp"

namespace nemrak::utils {
namespace {

std::filesystem::path scratch_dir() { return nemrak::test::fresh_test_dir("files"); }

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t files_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(ReplaceFile, ReplacesWholeFileAndLeavesNoTemporary) {
  const auto dir = scratch_dir();
  const auto target = dir / "out.txt";
  replace_file(target, "a much longer first content");
  replace_file(target, "short");
  EXPECT_EQ(read_text(target), "short");
  EXPECT_EQ(files_in(dir), 1u);
}

TEST(ReplaceFile, MissingFolderIsOSErrorAndCreatesNothing) {
  const auto dir = scratch_dir();
  try {
    replace_file(dir / "missing" / "out.txt", "x");
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
  EXPECT_EQ(files_in(dir), 0u);
  // A folder in place of the target: the rename fails and the temporary goes away.
  std::filesystem::create_directory(dir / "taken");
  EXPECT_THROW(replace_file(dir / "taken", "x"), OSError);
  EXPECT_EQ(files_in(dir), 1u);
}

}  // namespace
}  // namespace nemrak::utils
