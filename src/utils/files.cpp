#include "nemrak/utils/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "nemrak/utils/paths.hpp"
#include "nemrak/utils/pyfmt.hpp"

namespace nemrak::utils {

OSError os_error(int err, const std::string& path) {
  return OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + repr_str(path));
}

void replace_file(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::string target = path.string();
  std::string dir = dirname(target);
  if (dir.empty()) dir = ".";
  const std::string prefix =
      path_join(dir, "." + basename(target) + ".tmp" + std::to_string(::getpid()) + "-");
  std::string tmp;
  int fd = -1;
  // O_EXCL with a fresh name each try: never writes through a file someone else made.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmp = prefix + std::to_string(counter++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) throw os_error(errno, target);
  }
  if (fd < 0) throw os_error(EEXIST, tmp);
  int err = 0;
  for (std::size_t done = 0; done < bytes.size() && err == 0;) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && std::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw os_error(err, target);
  }
}

}  // namespace nemrak::utils
