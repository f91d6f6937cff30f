/*
 * Starts `nproc` copies of one command on this machine as the ranks of a job. Each child inherits
 * the parent environment minus the five launch variables, which are then set afresh for its rank.
 * The port comes from free_port unless one is given. The parent polls the children with
 * non-blocking waitpid every 5 ms. The first child to exit non-zero or die by signal is reported,
 * after stop_all ends the rest. When every rank exits 0, the result keeps its defaults.
 */
#include "nemrak/engine/launch.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "nemrak/utils/check.hpp"

extern char** environ;

namespace nemrak::engine {

namespace {

// Each prefix includes '=', so "RANK=3" is dropped while a variable like "RANKING=1" is kept.
constexpr std::string_view LAUNCH_VARS[] = {
    "RANK=", "LOCAL_RANK=", "WORLD_SIZE=", "MASTER_ADDR=", "MASTER_PORT="};

bool is_launch_var(std::string_view entry) {
  for (auto prefix : LAUNCH_VARS) {
    if (entry.starts_with(prefix)) return true;
  }
  return false;
}

// LOCAL_RANK equals RANK because every rank runs on this one machine. For rank 2 of 4, the child
// sees RANK=2, LOCAL_RANK=2 and WORLD_SIZE=4.
std::vector<std::string> child_environment(std::int64_t rank, const LaunchOptions& o,
                                           std::uint16_t port) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!is_launch_var(*e)) env.emplace_back(*e);
  }
  env.push_back(fmt::format("RANK={}", rank));
  env.push_back(fmt::format("LOCAL_RANK={}", rank));
  env.push_back(fmt::format("WORLD_SIZE={}", o.nproc));
  env.push_back(fmt::format("MASTER_ADDR={}", o.master_addr));
  env.push_back(fmt::format("MASTER_PORT={}", port));
  return env;
}

// The pointers point into `texts`, which must outlive the result and must not be resized. The
// trailing null ends the argv/envp array.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct Child {
  pid_t pid = -1;
  // True from a successful spawn until the child is reaped.
  bool running = false;
};

// Sends SIGTERM to every running child, then SIGKILL to those still running
// after `grace`; reaps all of them.
void stop_all(std::vector<Child>& children, std::chrono::milliseconds grace) {
  for (auto& c : children) {
    if (c.running) ::kill(c.pid, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool killed = false;
  while (true) {
    bool any = false;
    for (auto& c : children) {
      if (!c.running) continue;
      int status = 0;
      // waitpid with WNOHANG returns the pid once the child is reaped and 0 while it still runs.
      if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
        c.running = false;
      } else {
        any = true;
      }
    }
    if (!any) return;
    // SIGKILL is sent at most once, after which the loop only reaps.
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      for (auto& c : children) {
        if (c.running) ::kill(c.pid, SIGKILL);
      }
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// Binding to port 0 lets the kernel pick an unused port. The port is read back with getsockname
// and the socket is closed.
std::uint16_t free_port(const std::string& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  int rc = getaddrinfo(address.c_str(), "0", &hints, &info);
  NEMRAK_CHECK(rc == 0 && info != nullptr, OSError, "cannot resolve {}: {}", address,
               gai_strerror(rc));
  int fd = ::socket(info->ai_family, SOCK_STREAM, 0);
  int ok = fd >= 0 ? ::bind(fd, info->ai_addr, info->ai_addrlen) : -1;
  int err = errno;
  freeaddrinfo(info);
  sockaddr_storage self{};
  socklen_t len = sizeof(self);
  if (ok == 0) ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  if (fd >= 0) ::close(fd);
  NEMRAK_CHECK(ok == 0, OSError, "cannot find a free port on {}: {}", address, std::strerror(err));
  // The port field is in network byte order.
  return ntohs(self.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&self)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&self)->sin_port);
}

LaunchResult launch(const std::vector<std::string>& command, const LaunchOptions& options) {
  NEMRAK_CHECK(!command.empty(), ValueError, "the command to launch is empty");
  NEMRAK_CHECK(options.nproc >= 1, ValueError, "nproc must be at least 1, got {}", options.nproc);
  const std::uint16_t port =
      options.master_port != 0 ? options.master_port : free_port(options.master_addr);

  std::vector<std::string> args = command;
  std::vector<char*> argv = c_strings(args);
  std::vector<Child> children(static_cast<std::size_t>(options.nproc));
  for (std::int64_t r = 0; r < options.nproc; ++r) {
    std::vector<std::string> env = child_environment(r, options, port);
    std::vector<char*> envp = c_strings(env);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0] and returns an error number rather than setting
    // errno.
    int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
    if (rc != 0) {
      // Ranks already started are stopped. Unstarted slots have `running` false and are skipped.
      stop_all(children, options.grace);
      utils::raise<OSError>("cannot start rank {} ({}): {}", r, command[0], std::strerror(rc));
    }
    children[static_cast<std::size_t>(r)] = {pid, true};
  }

  LaunchResult result;
  std::size_t left = children.size();
  while (left > 0) {
    bool progressed = false;
    for (std::size_t r = 0; r < children.size(); ++r) {
      Child& c = children[r];
      if (!c.running) continue;
      int status = 0;
      if (::waitpid(c.pid, &status, WNOHANG) != c.pid) continue;
      c.running = false;
      --left;
      progressed = true;
      // A death by signal maps to 128 + signal number, so SIGKILL (9) gives 137.
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (code == 0) continue;
      // Only the first failure seen is reported. The other ranks are then stopped and their
      // statuses are not recorded.
      result.exit_code = code;
      result.failed_rank = static_cast<std::int64_t>(r);
      result.message = WIFEXITED(status)
                           ? fmt::format("rank {} exited with status {}", r, code)
                           : fmt::format("rank {} was killed by signal {}", r, WTERMSIG(status));
      stop_all(children, options.grace);
      return result;
    }
    // Sleeps only after a pass in which no child finished, so a burst of exits is collected
    // without delay.
    if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return result;
}

}  // namespace nemrak::engine
