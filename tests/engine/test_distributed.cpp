/*
 * Tests the process-group queries and collectives in three settings. With no group, the queries
 * answer as for one process and the collectives leave values unchanged. detail::read_launch_env
 * must parse and range-check the launch variables, and init_process_group must fail with OSError
 * when its store cannot bind, leaving no group active. Tests named Ranks.* run only inside
 * launched rank processes; the Distributed.* tests start two of them through test::run_ranks and
 * pass only if every rank exits with 0. LaunchEnvScope overrides environment variables for one
 * test and restores them on destruction, so the cases do not leak into each other.
 */
#include "nemrak/engine/distributed.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <ATen/ATen.h>

#include "engine/distributed_detail.hpp"
#include "expect_error.hpp"
#include "output_dir.hpp"
#include "ranks.hpp"

namespace nemrak::engine {
namespace {

// Sets the launch variables for one test and restores them afterwards.
class LaunchEnvScope {
 public:
  // Each variable's earlier value, or nullopt when it was unset, is recorded before overriding it;
  // passing nullopt unsets the variable for the test.
  explicit LaunchEnvScope(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~LaunchEnvScope() {
    // A variable that was unset before the scope is unset again, not left holding an empty string.
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SingleProcess, QueriesAnswerForOneProcess) {
  EXPECT_FALSE(is_distributed());
  EXPECT_EQ(rank(), 0);
  EXPECT_EQ(world_size(), 1);
  EXPECT_EQ(local_rank(), 0);
  EXPECT_TRUE(is_main());
  // Without a process group broadcast_float returns its argument, and all_reduce is a sum over one
  // process, so the tensor is unchanged.
  EXPECT_EQ(broadcast_float(2.5), 2.5);
  at::Tensor t = at::arange(3, at::kFloat);
  all_reduce(t);
  EXPECT_TRUE(t.equal(at::arange(3, at::kFloat)));
}

TEST(LaunchEnv, ReadsTheVariables) {
  // WORLD_SIZE " 4 " is accepted as 4, so surrounding spaces are tolerated; the unset LOCAL_RANK
  // and MASTER_ADDR fall back to the defaults checked below.
  LaunchEnvScope env({{"RANK", "1"},
                      {"WORLD_SIZE", " 4 "},
                      {"LOCAL_RANK", std::nullopt},
                      {"MASTER_ADDR", std::nullopt},
                      {"MASTER_PORT", "29511"}});
  auto e = detail::read_launch_env(true);
  EXPECT_EQ(e.rank, 1);
  EXPECT_EQ(e.world_size, 4);
  EXPECT_EQ(e.local_rank, 1);  // one machine: the rank
  // An unset MASTER_ADDR defaults to the loopback address.
  EXPECT_EQ(e.master_addr, "127.0.0.1");
  EXPECT_EQ(e.master_port, 29511);
}

TEST(LaunchEnv, RefusesMissingOrMalformedVariables) {
  struct Case {
    std::optional<std::string> rank, world, local, port;
    std::string message;
  };
  // Each case breaks one required variable. The messages give the ranges: WORLD_SIZE 1 to 1048576,
  // RANK 0 to 1048576 and below WORLD_SIZE, LOCAL_RANK 0 to WORLD_SIZE - 1 (1 here), MASTER_PORT 1
  // to 65535. A twenty-digit port is reported as out of range rather than wrapping.
  const Case cases[] = {
      {"0", std::nullopt, {}, "1", "environment variable WORLD_SIZE is not set"},
      {std::nullopt, "2", {}, "1", "environment variable RANK is not set"},
      {"0",
       "two",
       {},
       "1",
       "environment variable WORLD_SIZE must be an integer from 1 to 1048576, got 'two'"},
      {"0",
       "0",
       {},
       "1",
       "environment variable WORLD_SIZE must be an integer from 1 to 1048576, got '0'"},
      {"-1",
       "2",
       {},
       "1",
       "environment variable RANK must be an integer from 0 to 1048576, got '-1'"},
      {"2", "2", {}, "1", "environment variable RANK=2 is outside the world size WORLD_SIZE=2"},
      {"0", "2", "2", "1",
       "environment variable LOCAL_RANK must be an integer from 0 to 1, got '2'"},
      {"0", "2", {}, std::nullopt, "environment variable MASTER_PORT is not set"},
      {"0",
       "2",
       {},
       "70000",
       "environment variable MASTER_PORT must be an integer from 1 to 65535, got '70000'"},
      {"0",
       "2",
       {},
       "99999999999999999999",
       "environment variable MASTER_PORT must be an integer from 1 to 65535, got "
       "'99999999999999999999'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // MASTER_ADDR is not overridden here, so it keeps whatever value the process already had.
    LaunchEnvScope env({{"RANK", c.rank},
                        {"WORLD_SIZE", c.world},
                        {"LOCAL_RANK", c.local},
                        {"MASTER_PORT", c.port}});
    EXPECT_ERROR(detail::read_launch_env(true), ValueError, c.message);
    // A refused environment must leave no process group behind.
    EXPECT_FALSE(is_distributed());
  }
}

TEST(InitProcessGroup, RefusesAStoreAddressOfAnotherMachine) {
  // 192.0.2.1 is reserved for documentation: never an address of this machine.
  LaunchEnvScope env(
      {{"RANK", "0"}, {"WORLD_SIZE", "2"}, {"MASTER_ADDR", "192.0.2.1"}, {"MASTER_PORT", "29512"}});
  // The OS error text for the failed bind is appended after the address and port.
  EXPECT_ERROR(init_process_group(), OSError,
               "cannot bind the rendezvous store to MASTER_ADDR 192.0.2.1:29512: Cannot assign "
               "requested address");
  EXPECT_FALSE(is_distributed());
}

TEST(InitProcessGroup, RefusesAPortInUse) {
  // Because the address is zero-initialised, its port is 0 and the kernel picks a free loopback
  // port; getsockname then reads back the chosen number so the store's bind collides with it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  LaunchEnvScope env(
      {{"RANK", "0"}, {"WORLD_SIZE", "2"}, {"MASTER_ADDR", "127.0.0.1"}, {"MASTER_PORT", port}});
  // Only the prefix before the OS error text is compared.
  EXPECT_ERROR_STARTS(
      init_process_group(), OSError,
      "cannot bind the rendezvous store to MASTER_ADDR:MASTER_PORT 127.0.0.1:" + port + ": ");
  ::close(fd);
  EXPECT_FALSE(is_distributed());
}

TEST(Ranks, CollectivesAgree) {
  NEMRAK_RANKS_ONLY();
  test::join_ranks(/*file_store=*/true);  // the other tests meet over TCP
  ASSERT_TRUE(is_distributed());
  const auto r = rank();
  EXPECT_EQ(world_size(), 2);
  EXPECT_EQ(local_rank(), r);
  EXPECT_EQ(is_main(), r == 0);
  // Every rank gets rank 0's value.
  EXPECT_EQ(broadcast_float(r == 0 ? 0.125 : -7.0), 0.125);
  // Sum in place, also through a strided view.
  at::Tensor t = at::full({2, 3}, static_cast<double>(r + 1), at::kFloat);
  // Rank r contributes r + 1, so over ranks 0 and 1 the sum is 1 + 2 = 3.
  all_reduce(t);
  EXPECT_TRUE(t.equal(at::full({2, 3}, 3.0, at::kFloat)));
  at::Tensor base = at::zeros({3, 2}, at::kFloat);
  // The transpose is a non-contiguous view; all_reduce must write the sum back through it, so base
  // ends up holding 10 + 20 = 30.
  at::Tensor view = base.t();
  view.fill_(static_cast<double>(r + 1) * 10);
  all_reduce(view);
  EXPECT_TRUE(base.equal(at::full({3, 2}, 30.0, at::kFloat)));
  // Once the group is destroyed the queries fall back to single-process answers.
  destroy_process_group();
  EXPECT_FALSE(is_distributed());
  EXPECT_TRUE(is_main());
}

TEST(Distributed, TwoProcessesAgreeOnCollectives) {
  if (test::running_as_rank()) GTEST_SKIP();
  auto dir = test::fresh_test_dir("engine_distributed");
  auto result = test::run_ranks("Ranks.CollectivesAgree", 2, dir);
  EXPECT_EQ(result.exit_code, 0) << result.message;
}

TEST(Ranks, LostPeerFailsTheCollective) {
  NEMRAK_RANKS_ONLY();
  test::join_ranks();
  if (rank() == 1) std::_Exit(0);  // leaves without taking part
  // Rank 0's broadcast must fail with OSError naming its rank and the world size, not block
  // waiting for the departed rank 1.
  EXPECT_ERROR_STARTS(broadcast_float(1.0), OSError, "broadcast_float failed on rank 0 of 2: ");
}

TEST(Distributed, ALostPeerIsAnErrorNotAHang) {
  if (test::running_as_rank()) GTEST_SKIP();
  auto dir = test::fresh_test_dir("engine_distributed");
  auto result = test::run_ranks("Ranks.LostPeerFailsTheCollective", 2, dir);
  EXPECT_EQ(result.exit_code, 0) << result.message;
}

}  // namespace
}  // namespace nemrak::engine
