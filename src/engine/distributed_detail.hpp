#pragma once
// Parsing of the launch variables, kept apart so tests can reach it without
// starting processes.
#include <cstdint>
#include <string>

namespace nemrak::engine::detail {

struct LaunchEnv {
  std::int64_t rank = 0;
  std::int64_t world_size = 1;
  std::int64_t local_rank = 0;
  std::string master_addr = "127.0.0.1";
  std::uint16_t master_port = 0;  // 0 when the caller does not need one
};

// Reads RANK, WORLD_SIZE, LOCAL_RANK, MASTER_ADDR and (when `need_port`)
// MASTER_PORT from the environment; ValueError naming the variable otherwise.
LaunchEnv read_launch_env(bool need_port);

}  // namespace nemrak::engine::detail
