/*
 * String-based path helpers with POSIX rules: joining, lexical normalisation, splitting off the
 * directory and the last part, plus filesystem queries and a directory listing. Only abspath() and
 * the query and listing functions touch the filesystem; abspath() reads only the working
 * directory.
 */
#include "nemrak/utils/paths.hpp"

#include <dirent.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "nemrak/utils/check.hpp"

namespace nemrak::utils {

namespace fs = std::filesystem;

std::string path_join(std::string_view a, std::string_view b) {
  // An absolute b discards a, so ('a', '/b') gives '/b'; an empty a gives b unchanged.
  if (isabs(b)) return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

bool isabs(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string normpath(std::string_view p) {
  if (p.empty()) return ".";
  // POSIX leaves the meaning of exactly two leading slashes to the system, so
  // they are kept; one or three and more collapse to one.
  std::size_t initial_slashes = p.front() == '/' ? 1 : 0;
  if (p.substr(0, 2) == "//" && p.substr(0, 3) != "///") initial_slashes = 2;

  std::vector<std::string_view> comps;
  std::size_t start = 0;
  // The <= bound also processes the part after the last slash; a trailing slash yields an empty
  // part, which is skipped.
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view comp = p.substr(start, end - start);
    start = end + 1;
    if (comp.empty() || comp == ".") continue;
    // '..' is kept when a relative path has nothing left to remove or when it follows another
    // '..', and it is dropped at the root. So 'a/../../b' gives '../b' and '/../x' gives '/x'.
    if (comp != ".." || (initial_slashes == 0 && comps.empty()) ||
        (!comps.empty() && comps.back() == "..")) {
      comps.push_back(comp);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out(initial_slashes, '/');
  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (i > 0) out += '/';
    out += comps[i];
  }
  return out.empty() ? "." : out;
}

std::string abspath(std::string_view p) {
  if (isabs(p)) return normpath(p);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  NEMRAK_CHECK(!ec, OSError, "cannot read the working directory: {}", ec.message());
  return normpath(path_join(cwd.native(), p));
}

std::string dirname(std::string_view p) {
  // Trailing slashes of the head are stripped unless it is all slashes: 'a//b' gives 'a', '/a'
  // gives '/', and 'a' gives ''.
  const std::size_t cut = p.rfind('/') + 1;  // npos + 1 == 0
  std::string_view head = p.substr(0, cut);
  if (head.find_first_not_of('/') != std::string_view::npos) {
    while (head.back() == '/') head.remove_suffix(1);
  }
  return std::string(head);
}

// A path ending in '/' has an empty last part.
std::string basename(std::string_view p) { return std::string(p.substr(p.rfind('/') + 1)); }

bool is_dir(const std::string& p) {
  std::error_code ec;
  // A missing path or any other error gives false instead of throwing.
  return fs::is_directory(p, ec);
}

bool is_file(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::vector<std::string> list_dir(const std::string& dir) {
  // readdir itself: a directory iterator would build two paths per entry.
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  NEMRAK_CHECK(stream, OSError, "{}: {}", dir, std::generic_category().message(errno));
  std::vector<std::string> names;
  for (;;) {
    // errno is reset before each call because readdir returns null both at the end and on an
    // error. Entries come in readdir order, unsorted.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // A failed step ends the listing.
  NEMRAK_CHECK(errno == 0, OSError, "{}: {}", dir, std::generic_category().message(errno));
  return names;
}

}  // namespace nemrak::utils
