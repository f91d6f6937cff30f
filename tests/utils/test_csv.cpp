/*
 * Tests CSV writing. csv_row's quoting is checked row by row. CsvAppender must append to an
 * existing file, keep a row written just before an exception, and raise OSError without creating a
 * missing folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "expect_error.hpp"
#include "nemrak/utils/csv.hpp"
#include "output_dir.hpp"

namespace nemrak::utils {
namespace {

// Read in binary so the \r\n row endings arrive unchanged.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Expected rows as Python's csv.writer writes them.
TEST(CsvRow, QuotesMinimallyAsPythonsDefaultDialect) {
  // Only fields holding a comma, quote, \r or \n are quoted, with inner quotes doubled. A lone
  // empty field is quoted so that its row differs from an empty row.
  const struct {
    std::vector<std::string> fields;
    std::string row;
  } cases[] = {
      {{"a", "b"}, "a,b\r\n"},
      {{"a,b", "x"}, "\"a,b\",x\r\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
      {{"line\nbreak"}, "\"line\nbreak\"\r\n"},
      {{"cr\r"}, "\"cr\r\"\r\n"},
      {{""}, "\"\"\r\n"},
      {{"", ""}, ",\r\n"},
      {{}, "\r\n"},
      {{" lead ", "q's"}, " lead ,q's\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_row(c.fields), c.row);
}

TEST(CsvAppender, AppendsToExistingRowsAndClosesWhenUnwinding) {
  const auto path = nemrak::test::fresh_test_dir("csv") / "log.csv";
  {
    CsvAppender out(path);
    out.write_row({"epoch", "loss"});
    out.flush();
    EXPECT_EQ(read_bytes(path), "epoch,loss\r\n");
  }
  // The exception destroys the appender during unwinding, and the row written before it must still
  // reach the file.
  try {
    CsvAppender out(path);
    out.write_row({"0", "1.5"});
    throw std::runtime_error("interrupted");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(read_bytes(path), "epoch,loss\r\n0,1.5\r\n");
}

TEST(CsvAppender, MissingFolderIsOSError) {
  const auto path = nemrak::test::fresh_test_dir("csv") / "gone" / "log.csv";
  EXPECT_ERROR(CsvAppender{path}, OSError,
               "[Errno 2] No such file or directory: '" + path.string() + "'");
  // The missing folder must not be created.
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

}  // namespace
}  // namespace nemrak::utils
