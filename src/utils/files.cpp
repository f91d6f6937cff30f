#include "nemrak/utils/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/paths.hpp"
#include "nemrak/utils/pyfmt.hpp"

namespace nemrak::utils {
namespace {

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The process's file-creation mask, read without changing it (umask() would
// briefly change it for every thread).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

// Opens and locks the temporary file of one target. Writers of the same target
// share the name, so a temporary left by a killed writer is reused (and so
// replaced) by the next one; the lock keeps two live writers apart, and the
// inode check notices a temporary that its previous holder renamed away while
// this writer waited.
int open_temporary(const std::string& tmp, const std::string& target) {
  for (;;) {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw os_error(errno, target);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw os_error(errno, tmp);
    }
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) throw os_error(errno, tmp);
    if (::lstat(tmp.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      if (!S_ISREG(held.st_mode)) throw os_error(EEXIST, tmp);
      if (::ftruncate(fd.get(), 0) != 0) throw os_error(errno, tmp);
      return fd.release();
    }
  }
}

}  // namespace

OSError os_error(int err, const std::string& path) {
  return OSError(fmt::format("[Errno {}] {}: {}", err, std::strerror(err), repr_str(path)));
}

namespace {

void check_mode(const struct stat& st, const std::string& path) {
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR, path);
  NEMRAK_CHECK(S_ISREG(st.st_mode), OSError, "{}: not a regular file", path);
}

}  // namespace

void check_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw os_error(errno, path);
  check_mode(st, path);
}

namespace {

// The rest of a whole-file read once `fd` is open on `path`.
void read_open_file(const Fd& fd, const std::string& path, std::uint64_t max_bytes,
                    std::string& out) {
  if (fd.get() < 0) throw os_error(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno, path);
  check_mode(st, path);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  NEMRAK_CHECK(size <= max_bytes, ValueError,
               "{}: the file holds {} bytes, more than the {} this reader accepts", path, size,
               max_bytes);
  // A reused buffer keeps its memory: only growth past its earlier size is filled first.
  out.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error(errno, path);
    if (n == 0) break;  // shrank while being read
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
}

constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

}  // namespace

void read_file_into(const std::string& path, std::uint64_t max_bytes, std::string& out) {
  read_open_file(Fd(::open(path.c_str(), READ_FLAGS)), path, max_bytes, out);
}

void read_file_at(const OpenDir& dir, const std::string& name, const std::string& path,
                  std::uint64_t max_bytes, std::string& out) {
  if (!dir) return read_file_into(path, max_bytes, out);
  read_open_file(Fd(::openat(dir.fd(), name.c_str(), READ_FLAGS)), path, max_bytes, out);
}

OpenDir::OpenDir(const std::string& path)
    : fd_(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

OpenDir::~OpenDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::string read_file(const std::string& path, std::uint64_t max_bytes) {
  std::string data;
  read_file_into(path, max_bytes, data);
  return data;
}

// A symbolic link at `path` is itself replaced by the new regular file; the
// file it pointed to is left as it was, and lends the new file its mode.
void replace_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::string target = path.string();
  std::string dir = dirname(target);
  if (dir.empty()) dir = ".";
  const std::string tmp = path_join(dir, "." + basename(target) + ".tmp");
  Fd fd(open_temporary(tmp, target));

  int err = 0;
  struct stat old {};
  const mode_t mode = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)
                          ? old.st_mode & 07777
                          : 0666 & ~current_umask();
  if (::fchmod(fd.get(), mode) != 0) err = errno;
  for (std::size_t done = 0; done < bytes.size() && err == 0;) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0 && std::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());  // still ours: the lock is held until the descriptor closes
    throw os_error(err, target);
  }
  fd.reset();
  // The rename is durable once the folder's entry is on disk.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0 && ::fsync(dir_fd.get()) != 0 && errno == EIO) throw os_error(EIO, dir);
}

}  // namespace nemrak::utils
