#pragma once
// The training process group: set-up from the launch variables, the queries the
// trainer and the data loader ask, and the two collectives they issue.
//
// Launch variables (read by `init_process_group`):
//   RANK         this process's index, 0 .. WORLD_SIZE-1
//   WORLD_SIZE   number of processes, at least 1
//   MASTER_ADDR  address of rank 0's rendezvous store (default 127.0.0.1)
//   MASTER_PORT  its TCP port, 1..65535 (not needed with a file store)
//   LOCAL_RANK   optional: index of this process on its machine (default RANK)
//
// Without a process group every query answers for a single process: rank 0,
// world size 1, main process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <ATen/core/Tensor.h>

namespace nemrak::engine {

struct ProcessGroupOptions {
  // How long any collective or rendezvous waits for the other processes.
  std::chrono::milliseconds timeout = std::chrono::seconds(1800);
  // Rendezvous through a file shared by all processes instead of a TCP store.
  std::optional<std::filesystem::path> file_store;
};

// Joins the process group described by the launch variables; every process of
// the run calls it once. Throws ValueError naming the variable that is missing
// or malformed, OSError naming the address that cannot be bound or reached.
void init_process_group(const ProcessGroupOptions& options = {});
// Leaves the process group (no-op without one); queries answer single-process again.
void destroy_process_group();

// True while a process group is active.
bool is_distributed();
std::int64_t rank();
std::int64_t world_size();
// Index of this process on its machine (its CUDA device); 0 without a group.
std::int64_t local_rank();
// True on rank 0, and in a run without a process group.
bool is_main();

// Collective: every process calls it; all return rank 0's value.
double broadcast_float(double value);
// Collective: sums `tensor` in place over all processes (no-op without a group).
void all_reduce(at::Tensor& tensor);

}  // namespace nemrak::engine
