/*
 * Formats string fields as CSV rows ending in CRLF and appends them to a file opened in binary
 * append mode. After close(), write_row() and flush() throw EBADF.
 */
#include "nemrak/utils/csv.hpp"

#include <cerrno>

#include "nemrak/utils/files.hpp"

namespace nemrak::utils {

std::string csv_row(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    // A lone empty field is quoted, or the row would read back as no field at all.
    const bool quote =
        f.find_first_of(",\"\r\n") != std::string::npos || (fields.size() == 1 && f.empty());
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (const char c : f) {
      // Each quote inside a quoted field is doubled, so a"b is written as "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += "\r\n";
  return out;
}

CsvAppender::CsvAppender(const std::filesystem::path& path) : _path(path.string()) {
  _file = std::fopen(_path.c_str(), "ab");
  if (_file == nullptr) throw os_error(errno, _path);
}

CsvAppender::~CsvAppender() {
  if (_file != nullptr) std::fclose(_file);
}

void CsvAppender::write_row(const std::vector<std::string>& fields) {
  if (_file == nullptr) throw os_error(EBADF, _path);
  const std::string row = csv_row(fields);
  if (std::fwrite(row.data(), 1, row.size(), _file) != row.size()) throw os_error(errno, _path);
}

void CsvAppender::flush() {
  if (_file == nullptr) throw os_error(EBADF, _path);
  if (std::fflush(_file) != 0) throw os_error(errno, _path);
}

void CsvAppender::close() {
  if (_file == nullptr) return;
  std::FILE* f = _file;
  // The handle is cleared before fclose, so a failed close is not tried again, either by a second
  // close() or by the destructor.
  _file = nullptr;
  if (std::fclose(f) != 0) throw os_error(errno, _path);
}

}  // namespace nemrak::utils
