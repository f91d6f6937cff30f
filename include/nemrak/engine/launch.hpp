#pragma once
// Starts the processes of a distributed run on this machine: N copies of one
// command, each with RANK, LOCAL_RANK, WORLD_SIZE, MASTER_ADDR and MASTER_PORT
// in its environment (the rest of the environment is inherited).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace nemrak::engine {

struct LaunchOptions {
  std::int64_t nproc = 1;
  std::string master_addr = "127.0.0.1";
  // 0: a port that is free on `master_addr` when the processes start.
  std::uint16_t master_port = 0;
  // After the first failure the other ranks get SIGTERM, and SIGKILL once this has passed.
  std::chrono::milliseconds grace = std::chrono::seconds(5);
};

struct LaunchResult {
  // 0 when every rank exited with 0; otherwise the first failing rank's exit
  // status, or 128 + the signal number that ended it.
  int exit_code = 0;
  std::int64_t failed_rank = -1;
  // "rank 1 exited with status 3" / "rank 0 was killed by signal 9"; empty on success.
  std::string message;
};

// Runs `command` (program path or name looked up on PATH, then its arguments)
// as `nproc` ranks and waits for them. The first rank to fail stops the others.
// Throws ValueError for an empty command or nproc < 1, OSError when a process
// cannot be started.
LaunchResult launch(const std::vector<std::string>& command, const LaunchOptions& options = {});

// A TCP port that is free on `address` right now.
std::uint16_t free_port(const std::string& address = "127.0.0.1");

}  // namespace nemrak::engine
