#pragma once
// Tests that need several processes: the parent test re-runs this executable,
// filtered to one test, as ranks on loopback. That test does its rank's work
// only inside such a run (`running_as_rank()`) and is skipped otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "nemrak/engine/distributed.hpp"
#include "nemrak/engine/launch.hpp"

namespace nemrak::test {

inline constexpr const char* RANK_DIR_VAR = "NEMRAK_TEST_RANK_DIR";

inline bool running_as_rank() { return std::getenv(RANK_DIR_VAR) != nullptr; }

// The folder the parent handed to its ranks for their results.
inline std::filesystem::path rank_dir() { return std::getenv(RANK_DIR_VAR); }

// Runs test `suite_dot_name` of this executable as `nproc` ranks sharing `dir`.
inline engine::LaunchResult run_ranks(const std::string& suite_dot_name, std::int64_t nproc,
                                      const std::filesystem::path& dir) {
  ::setenv(RANK_DIR_VAR, dir.c_str(), 1);
  // A rank runs its one test whatever shard of the program this process is.
  ::unsetenv("GTEST_TOTAL_SHARDS");
  ::unsetenv("GTEST_SHARD_INDEX");
  engine::LaunchOptions options;
  options.nproc = nproc;
  auto result = engine::launch({std::filesystem::read_symlink("/proc/self/exe").string(),
                                "--gtest_filter=" + suite_dot_name, "--gtest_brief=1"},
                               options);
  ::unsetenv(RANK_DIR_VAR);
  return result;
}

// Joins the ranks' process group with a short timeout, so a broken test fails
// instead of hanging; through a file store in rank_dir() when `file_store`.
inline void join_ranks(bool file_store = false) {
  engine::ProcessGroupOptions options;
  options.timeout = std::chrono::seconds(30);
  if (file_store) options.file_store = rank_dir() / "store";
  engine::init_process_group(options);
}

}  // namespace nemrak::test

// The test body runs only in the rank processes.
#define NEMRAK_RANKS_ONLY() \
  if (!::nemrak::test::running_as_rank()) GTEST_SKIP() << "runs as a rank process"
