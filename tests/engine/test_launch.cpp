/*
 * Checks launching through test::run_ranks. Each launched rank gets RANK, LOCAL_RANK, WORLD_SIZE,
 * MASTER_ADDR and MASTER_PORT, and the first rank to fail ends the whole run. The Ranks.* tests
 * run only as launched ranks: one writes its variables to a file in the rank directory, another
 * exits with status 3 on rank 1 while rank 0 waits. The Launch.* tests also check launch's
 * argument errors.
 */
#include "nemrak/engine/launch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "expect_error.hpp"
#include "output_dir.hpp"
#include "ranks.hpp"

namespace nemrak::engine {
namespace {

TEST(Ranks, ReportVariables) {
  NEMRAK_RANKS_ONLY();
  std::ofstream(test::rank_dir() / (std::string("rank") + std::getenv("RANK")))
      << std::getenv("RANK") << ' ' << std::getenv("LOCAL_RANK") << ' ' << std::getenv("WORLD_SIZE")
      << ' ' << std::getenv("MASTER_ADDR") << ' ' << std::getenv("MASTER_PORT");
}

TEST(Launch, EveryRankGetsItsVariables) {
  if (test::running_as_rank()) GTEST_SKIP();
  auto dir = test::fresh_test_dir("engine_launch");
  auto result = test::run_ranks("Ranks.ReportVariables", 2, dir);
  ASSERT_EQ(result.exit_code, 0) << result.message;
  EXPECT_EQ(result.failed_rank, -1);
  std::string port;
  // Every rank must see the port rank 0 saw, so all ranks meet at one store.
  for (int r = 0; r < 2; ++r) {
    std::ifstream in(dir / ("rank" + std::to_string(r)));
    std::string rank, local, world, addr, p;
    in >> rank >> local >> world >> addr >> p;
    EXPECT_EQ(rank, std::to_string(r));
    EXPECT_EQ(local, std::to_string(r));
    EXPECT_EQ(world, "2");
    EXPECT_EQ(addr, "127.0.0.1");
    if (r == 0) port = p;
    EXPECT_EQ(p, port);
  }
  EXPECT_GT(std::stoi(port), 0);
}

TEST(Ranks, OneFailsOneWaits) {
  NEMRAK_RANKS_ONLY();
  // pause blocks until a signal arrives, so rank 0 ends only when the launcher stops it.
  if (std::string(std::getenv("RANK")) == "1") std::_Exit(3);
  ::pause();  // until the launcher stops this rank
}

TEST(Launch, TheFirstFailureStopsTheOthers) {
  if (test::running_as_rank()) GTEST_SKIP();
  auto dir = test::fresh_test_dir("engine_launch");
  auto result = test::run_ranks("Ranks.OneFailsOneWaits", 2, dir);
  // The failing rank's status becomes the run's exit code, and the run returns only after the
  // paused rank 0 has been stopped.
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.failed_rank, 1);
  EXPECT_EQ(result.message, "rank 1 exited with status 3");
}

TEST(Launch, RefusesBadArguments) {
  EXPECT_ERROR(launch({}), ValueError, "the command to launch is empty");
  LaunchOptions none;
  none.nproc = 0;
  EXPECT_ERROR(launch({"true"}, none), ValueError, "nproc must be at least 1, got 0");
  // A program that cannot be started reports the rank, the command and the OS error.
  EXPECT_ERROR(launch({"/nonexistent/program"}), OSError,
               "cannot start rank 0 (/nonexistent/program): No such file or directory");
}

}  // namespace
}  // namespace nemrak::engine
