/*
 * Compares the path helpers with golden tables that the test names tie to Python's posixpath, then
 * runs the ones that touch the process or the filesystem. Join, normpath, dirname and basename are
 * pure string functions checked case by case. abspath depends on the current working directory.
 * The listing test builds a fresh directory, so its results do not depend on earlier runs.
 */
#include "nemrak/utils/paths.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "golden/py_text_values.hpp"
#include "nemrak/utils/errors.hpp"
#include "output_dir.hpp"

namespace nemrak::utils {
namespace {

namespace g = golden::pytext;
namespace fs = std::filesystem;

TEST(Paths, JoinMatchesPosixpath) {
  for (const auto& c : g::JOIN) EXPECT_EQ(path_join(c.a, c.b), c.joined) << c.a << " + " << c.b;
  // An absolute component discards everything before it, so "a" and "b" are dropped and the result
  // starts again at "/c".
  EXPECT_EQ(path_join("a", "b", "/c", "d"), "/c/d");
}

TEST(Paths, NormpathDirnameBasenameMatchPosixpath) {
  for (const auto& c : g::PATHS) {
    EXPECT_EQ(normpath(c.path), c.normpath) << "normpath " << c.path;
    EXPECT_EQ(dirname(c.path), c.dirname) << "dirname " << c.path;
    EXPECT_EQ(basename(c.path), c.basename) << "basename " << c.path;
  }
}

TEST(Paths, AbspathResolvesAgainstTheWorkingDirectory) {
  const std::string cwd = fs::current_path().native();
  // An empty path resolves to the working directory itself, with no trailing slash added.
  EXPECT_EQ(abspath(""), cwd);
  EXPECT_EQ(abspath("a/../b/./c"), cwd + "/b/c");
  // The path is already absolute, so the working directory is not used; exactly two leading
  // slashes are kept, and "x/.." cancels out to give "//y".
  EXPECT_EQ(abspath("//x/../y"), "//y");
  EXPECT_TRUE(isabs("/a"));
  EXPECT_FALSE(isabs("a/b"));
}

TEST(Paths, ListsADirectory) {
  const fs::path dir = test::fresh_test_dir("paths");
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "f.txt") << "x";
  auto names = list_dir(dir.native());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f.txt", "sub"}));
  EXPECT_TRUE(is_dir((dir / "sub").native()));
  EXPECT_FALSE(is_file((dir / "sub").native()));
  EXPECT_TRUE(is_file((dir / "f.txt").native()));
  EXPECT_FALSE(is_dir((dir / "missing").native()));
  // A missing path and a regular file both make list_dir throw OSError rather than return an empty
  // list.
  EXPECT_THROW(list_dir((dir / "missing").native()), OSError);
  EXPECT_THROW(list_dir((dir / "f.txt").native()), OSError);
}

}  // namespace
}  // namespace nemrak::utils
