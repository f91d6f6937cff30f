#pragma once
// Rows in Python's default csv dialect: comma-separated, a field quoted only
// when it holds a comma, a double quote or a line break (quotes doubled inside),
// every row ended by CR LF.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace nemrak::utils {

// One row with its CR LF ending.
std::string csv_row(const std::vector<std::string>& fields);

// A file opened for appending rows (binary mode: row ends reach the file as
// written). Closed by close() or the destructor, so also when an exception
// unwinds past it.
class CsvAppender {
 public:
  // OSError when the file cannot be opened (missing folder, no permission).
  explicit CsvAppender(const std::filesystem::path& path);
  ~CsvAppender();
  CsvAppender(const CsvAppender&) = delete;
  CsvAppender& operator=(const CsvAppender&) = delete;

  // OSError when the write fails.
  void write_row(const std::vector<std::string>& fields);
  // Hands buffered rows to the operating system; OSError on failure.
  void flush();
  // Idempotent; OSError when the last buffered rows cannot be written.
  void close();

 private:
  std::string _path;
  std::FILE* _file = nullptr;
};

}  // namespace nemrak::utils
