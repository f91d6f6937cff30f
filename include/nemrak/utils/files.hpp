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

// Writes `bytes` to a temporary file beside `path`, then renames it over
// `path`: a failed or interrupted write never leaves a truncated file.
// OSError when the folder is missing or not writable; the target is unchanged.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nemrak::utils
