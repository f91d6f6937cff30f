/*
 * Tests the file helpers. replace_file writes new content to a dot-prefixed .tmp sibling and
 * renames it over the target. read_file, read_file_into and read_file_at read only regular files
 * up to a byte limit. The cases pin down what is left on disk after success and after each
 * failure, the kept permission bits, and how symlinks are handled. They also fix the exact error
 * types and messages.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "expect_error.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/files.hpp"
#include "output_dir.hpp"

namespace nemrak::utils {
namespace {

// Each call empties this test's own folder.
std::filesystem::path scratch_dir() { return nemrak::test::fresh_test_dir("files"); }

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Counts every entry, hidden ones included, so a leftover temporary would show.
std::size_t files_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(ReplaceFile, ReplacesWholeFileAndLeavesNoTemporary) {
  const auto dir = scratch_dir();
  const auto target = dir / "out.txt";
  replace_file(target, "a much longer first content");
  // The shorter second content must replace the whole file, leaving no tail of the first.
  replace_file(target, "short");
  EXPECT_EQ(read_text(target), "short");
  EXPECT_EQ(files_in(dir), 1u);
}

TEST(ReplaceFile, MissingFolderIsOSErrorAndCreatesNothing) {
  const auto dir = scratch_dir();
  EXPECT_ERROR_HAS(replace_file(dir / "missing" / "out.txt", "x"), OSError,
                   "No such file or directory");
  EXPECT_EQ(files_in(dir), 0u);
  // A folder in place of the target: the rename fails and the temporary goes away.
  std::filesystem::create_directory(dir / "taken");
  EXPECT_THROW(replace_file(dir / "taken", "x"), OSError);
  // Only the "taken" folder remains.
  EXPECT_EQ(files_in(dir), 1u);
}

TEST(ReplaceFile, ReusesAStaleTemporaryAndKeepsTheMode) {
  const auto dir = scratch_dir();
  const auto target = dir / "model.ckpt";
  replace_file(target, "old");
  // Narrowing the mode to owner read-write requires the replacement to carry the target's mode.
  std::filesystem::permissions(
      target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // What a writer killed mid-write leaves behind.
  std::ofstream(dir / ".model.ckpt.tmp") << "torn";
  replace_file(target, "new");
  EXPECT_EQ(read_text(target), "new");
  // The stale temporary was reused and renamed, so only the target is left.
  EXPECT_EQ(files_in(dir), 1u);
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ReplaceFile, FailureLeavesTheOldFileUntouched) {
  const auto dir = scratch_dir();
  const auto target = dir / "export.json";
  replace_file(target, "old");
  // The temporary cannot be opened when a folder holds its name.
  std::filesystem::create_directory(dir / ".export.json.tmp");
  EXPECT_THROW(replace_file(target, "new"), OSError);
  EXPECT_EQ(read_text(target), "old");
  // The old target plus the blocking folder.
  EXPECT_EQ(files_in(dir), 2u);
}

TEST(ReplaceFile, ReplacesASymlinkNotTheFileItNamed) {
  const auto dir = scratch_dir();
  replace_file(dir / "real.txt", "real");
  std::filesystem::create_symlink("real.txt", dir / "link.txt");
  replace_file(dir / "link.txt", "new");
  // The rename replaces the link itself, so real.txt keeps its content.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_text(dir / "link.txt"), "new");
  EXPECT_EQ(read_text(dir / "real.txt"), "real");
}

TEST(ReadFile, RefusesWhatIsNoRegularFileOrTooLarge) {
  const auto dir = scratch_dir();
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO and the /dev/zero device are both refused as not regular files.
  EXPECT_ERROR(read_file(fifo, 100), OSError, fifo + ": not a regular file");
  EXPECT_ERROR(read_file("/dev/zero", 100), OSError, "/dev/zero: not a regular file");
  const std::string path = (dir / "data.txt").string();
  replace_file(path, "0123456789");
  // The limit is inclusive: 10 bytes pass with a limit of 10 and fail with 9.
  EXPECT_EQ(read_file(path, 10), "0123456789");
  EXPECT_ERROR(read_file(path, 9), ValueError,
               path + ": the file holds 10 bytes, more than the 9 this reader accepts");
  // A directory and a missing path both raise OSError.
  EXPECT_THROW(read_file(dir.string(), 100), OSError);
  EXPECT_THROW(read_file(path + ".missing", 100), OSError);
}

TEST(ReadFile, IntoAReusedBufferHoldsExactlyEachFile) {
  const auto dir = scratch_dir();
  const std::string longer = (dir / "longer.txt").string();
  const std::string shorter = (dir / "shorter.txt").string();
  replace_file(longer, "0123456789");
  replace_file(shorter, "abc");
  std::string buffer;
  read_file_into(longer, 100, buffer);
  EXPECT_EQ(buffer, "0123456789");
  // The shorter file must shrink the reused buffer to exactly its 3 bytes.
  read_file_into(shorter, 100, buffer);
  EXPECT_EQ(buffer, "abc");
  const OpenDir open(dir.string());
  ASSERT_TRUE(open);
  // The name is taken relative to the open folder, and the full path is used only in messages.
  read_file_at(open, "longer.txt", longer, 100, buffer);
  EXPECT_EQ(buffer, "0123456789");
  EXPECT_ERROR(read_file_at(open, "longer.txt", longer, 9, buffer), ValueError,
               longer + ": the file holds 10 bytes, more than the 9 this reader accepts");
  EXPECT_ERROR(read_file_at(open, "gone.txt", (dir / "gone.txt").string(), 100, buffer), OSError,
               "[Errno 2] No such file or directory: '" + (dir / "gone.txt").string() + "'");
}

}  // namespace
}  // namespace nemrak::utils
