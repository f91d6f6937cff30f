#pragma once
// Whole-file reads with a size bound, writes that replace a target atomically,
// and the OSError text of a failed system call.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "nemrak/utils/errors.hpp"

namespace nemrak::utils {

// OSError "[Errno {err}] {strerror}: '{path}'", as Python words it.
OSError os_error(int err, const std::string& path);

// OSError "{path}: not a regular file" for a device, pipe or socket (reading
// one may never end); the OSError of the failed call when `path` cannot be
// examined or is a directory.
void check_regular_file(const std::string& path);

// The bytes of the regular file at `path` (symbolic links followed). OSError
// when it is missing or unreadable, a directory, or no regular file (a device
// or a pipe would never end); ValueError "{path}: ..." when it holds more than
// `max_bytes`.
std::string read_file(const std::string& path, std::uint64_t max_bytes);
// read_file into `out`, whose memory is reused: for readers of many small files.
// On failure `out` holds unspecified bytes.
void read_file_into(const std::string& path, std::uint64_t max_bytes, std::string& out);

// A directory held open, so that its files are opened by name without the
// system walking the directory's path again for each; false when it could not
// be opened.
class OpenDir {
 public:
  explicit OpenDir(const std::string& path);
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  ~OpenDir();
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// read_file_into for the entry `name` of `dir`, named `path` (the directory's
// path joined with `name`) in messages; through `path` when `dir` is not open.
void read_file_at(const OpenDir& dir, const std::string& name, const std::string& path,
                  std::uint64_t max_bytes, std::string& out);

// Writes `bytes` to a temporary file beside `path`, then renames it over
// `path`: a failed or interrupted write never leaves a truncated file.
// OSError when the folder is missing or not writable; the target is unchanged.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nemrak::utils
