#pragma once
// POSIX os.path semantics (lexical; no file-system access unless stated).
#include <string>
#include <string_view>
#include <vector>

namespace nemrak::utils {

// os.path.join: a later absolute component discards what came before.
std::string path_join(std::string_view a, std::string_view b);
template <class... Rest>
std::string path_join(std::string_view a, std::string_view b, Rest&&... rest) {
  return path_join(path_join(a, b), std::forward<Rest>(rest)...);
}
std::string normpath(std::string_view p);  // os.path.normpath
std::string abspath(std::string_view p);   // os.path.abspath (reads the working directory)
std::string dirname(std::string_view p);   // os.path.dirname
std::string basename(std::string_view p);  // os.path.basename
bool isabs(std::string_view p);

bool is_dir(const std::string& p);
bool is_file(const std::string& p);
// The names of a directory's entries (not "." or ".."), in no particular order.
// OSError when the directory cannot be read.
std::vector<std::string> list_dir(const std::string& dir);

}  // namespace nemrak::utils
