/*
 * Sets up multi-process collectives for one job. It reads the launch variables, then opens a
 * rendezvous key-value store: a FileStore when a file path is given, otherwise a TCPStore at
 * MASTER_ADDR:MASTER_PORT hosted by rank 0. It builds a Gloo process group over that store, with
 * every key prefixed "nemrak". The group and this process's rank, world size and local rank live
 * in one function-local static that every accessor reads. Until init_process_group succeeds, or
 * after destroy_process_group, they hold single-process defaults, and broadcast_float and
 * all_reduce return their input untouched. A failing collective surfaces as OSError naming the
 * rank.
 */
#include "nemrak/engine/distributed.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <torch/csrc/distributed/c10d/FileStore.hpp>
#include <torch/csrc/distributed/c10d/PrefixStore.hpp>
#include <torch/csrc/distributed/c10d/ProcessGroupGloo.hpp>
#include <torch/csrc/distributed/c10d/TCPStore.hpp>

#include "distributed_detail.hpp"
#include "nemrak/models/sync_group.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/text.hpp"

namespace nemrak::engine {

namespace detail {

namespace {

// A set but empty variable yields an empty string, not nullopt, so callers can tell unset from
// empty.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// An unset variable returns the fallback if one is given, otherwise it raises ValueError. A set
// variable must parse as an integer within the inclusive range lo..hi.
std::int64_t env_int(const char* name, std::int64_t lo, std::int64_t hi,
                     std::optional<std::int64_t> fallback) {
  auto text = env_text(name);
  if (!text) {
    if (fallback) return *fallback;
    utils::raise<ValueError>("environment variable {} is not set", name);
  }
  std::optional<std::int64_t> value;
  // An OverflowError leaves `value` empty, so a too-large number gets the same range message as
  // any other out-of-range value.
  try {
    value = utils::parse_py_int(*text);
  } catch (const OverflowError&) {
  }
  // Bounds are inclusive. For example, WORLD_SIZE="0" fails because lo is 1, and RANK="3" passes
  // when the upper bound is 1 << 20.
  NEMRAK_CHECK(value && *value >= lo && *value <= hi, ValueError,
               "environment variable {} must be an integer from {} to {}, got {}", name, lo, hi,
               utils::repr_str(*text));
  return *value;
}

}  // namespace

// `need_port` is false for a file store, where no TCP port is used. An unset MASTER_ADDR keeps the
// default from LaunchEnv.
LaunchEnv read_launch_env(bool need_port) {
  LaunchEnv env;
  env.world_size = env_int("WORLD_SIZE", 1, 1 << 20, std::nullopt);
  env.rank = env_int("RANK", 0, 1 << 20, std::nullopt);
  // RANK must index into the world: WORLD_SIZE=4 allows RANK 0 to 3.
  NEMRAK_CHECK(env.rank < env.world_size, ValueError,
               "environment variable RANK={} is outside the world size WORLD_SIZE={}", env.rank,
               env.world_size);
  // An unset LOCAL_RANK falls back to RANK, which is the right value when all ranks share one
  // machine.
  env.local_rank = env_int("LOCAL_RANK", 0, env.world_size - 1, env.rank);
  if (auto addr = env_text("MASTER_ADDR")) {
    env.master_addr = utils::py_strip(*addr);
    // The address is stripped first, so an all-blank MASTER_ADDR is refused as empty.
    NEMRAK_CHECK(!env.master_addr.empty(), ValueError, "environment variable MASTER_ADDR is empty");
  }
  // The range 1..65535 fits uint16, so the cast cannot truncate. The empty fallback makes an unset
  // MASTER_PORT an error.
  if (need_port) env.master_port = static_cast<std::uint16_t>(env_int("MASTER_PORT", 1, 65535, {}));
  return env;
}

}  // namespace detail

namespace {

// A null `group` means not distributed. The other defaults describe a lone process: rank 0 of a
// world of size 1.
struct GroupState {
  c10::intrusive_ptr<c10d::ProcessGroup> group;
  std::int64_t rank = 0;
  std::int64_t world_size = 1;
  std::int64_t local_rank = 0;
};

// Function-local static, built on first use and shared by every function in this file.
GroupState& state() {
  static GroupState s;
  return s;
}

std::string endpoint(const std::string& host, std::uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

// Owns the getaddrinfo result list and frees it on every exit, including the raises below.
struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

// The address of this machine from which `host` is reached: the interface the
// collectives' transport binds to. For rank 0 that is MASTER_ADDR itself; a
// rank 0 whose MASTER_ADDR is not one of its own addresses is refused.
std::string local_address_towards(const std::string& host, std::uint16_t port, bool is_server) {
  AddrInfo info;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Only the first resolved address is used.
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &info.list);
  if (rc != 0 || info.list == nullptr) {
    utils::raise<OSError>("cannot resolve MASTER_ADDR {}: {}", utils::repr_str(host),
                          gai_strerror(rc));
  }
  const addrinfo& a = *info.list;
  int fd = ::socket(a.ai_family, SOCK_DGRAM, 0);
  NEMRAK_CHECK(fd >= 0, OSError, "cannot open a socket: {}", std::strerror(errno));
  std::string local;
  if (is_server) {
    // The store listens here: the address must belong to this machine.
    int ok = ::bind(fd, a.ai_addr, a.ai_addrlen);
    // errno is saved before close(), which may overwrite it.
    int err = errno;
    ::close(fd);
    // EADDRINUSE still shows the address belongs to this machine. Other errors, such as an address
    // not assigned here, are refused.
    if (ok != 0 && err != EADDRINUSE) {
      utils::raise<OSError>("cannot bind the rendezvous store to MASTER_ADDR {}: {}",
                            endpoint(host, port), std::strerror(err));
    }
    char text[INET6_ADDRSTRLEN] = {};
    // For the server, the result is the resolved MASTER_ADDR converted to numeric text.
    const void* raw =
        a.ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a.ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a.ai_addr)->sin_addr);
    inet_ntop(a.ai_family, raw, text, sizeof(text));
    return text;
  }
  // Connecting a datagram socket sends nothing; it only picks the route.
  int ok = ::connect(fd, a.ai_addr, a.ai_addrlen);
  int err = errno;
  sockaddr_storage self{};
  socklen_t len = sizeof(self);
  // getsockname runs only after a successful connect. It yields the local address the kernel
  // picked for the route to `host`.
  if (ok == 0) ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  ::close(fd);
  if (ok != 0) {
    utils::raise<OSError>("cannot reach the rendezvous store at MASTER_ADDR {}: {}",
                          endpoint(host, port), std::strerror(err));
  }
  char text[INET6_ADDRSTRLEN] = {};
  // The chosen local address becomes numeric text, which the caller hands to Gloo as its device
  // hostname.
  const void* raw =
      self.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&self)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&self)->sin_addr);
  inet_ntop(self.ss_family, raw, text, sizeof(text));
  return text;
}

// Rank 0 hosts the store and the other ranks connect to it. waitWorkers is false, so the server's
// construction does not block for the others to arrive. Construction failures become OSError,
// worded as a bind failure on rank 0 and as a reach failure elsewhere.
c10::intrusive_ptr<c10d::Store> open_tcp_store(const detail::LaunchEnv& env,
                                               std::chrono::milliseconds timeout) {
  c10d::TCPStoreOptions opts;
  opts.port = env.master_port;
  opts.isServer = env.rank == 0;
  opts.numWorkers = static_cast<std::size_t>(env.world_size);
  opts.waitWorkers = false;
  opts.timeout = timeout;
  try {
    return c10::make_intrusive<c10d::TCPStore>(env.master_addr, opts);
  } catch (const std::exception& e) {
    if (env.rank == 0) {
      utils::raise<OSError>("cannot bind the rendezvous store to MASTER_ADDR:MASTER_PORT {}: {}",
                            endpoint(env.master_addr, env.master_port), e.what());
    }
    utils::raise<OSError>("cannot reach the rendezvous store at MASTER_ADDR:MASTER_PORT {}: {}",
                          endpoint(env.master_addr, env.master_port), e.what());
  }
}

// Precondition: is_distributed() is true. Otherwise the pointer is null.
c10d::ProcessGroup& active_group() {
  auto& s = state();
  return *s.group;
}

// Waits for a collective; a failure names this process's rank, since the
// message of the transport names only addresses.
void finish(const c10::intrusive_ptr<c10d::Work>& work, const char* what) {
  try {
    work->wait();
  } catch (const std::exception& e) {
    utils::raise<OSError>("{} failed on rank {} of {}: {}", what, state().rank, state().world_size,
                          e.what());
  }
}

}  // namespace

// The order matters. Double initialisation and a non-positive timeout are refused before any
// environment is read, and the shared state is written only after the group is built. A failing
// join therefore leaves the process non-distributed.
void init_process_group(const ProcessGroupOptions& options) {
  NEMRAK_CHECK(!is_distributed(), ValueError, "the process group is already initialised");
  NEMRAK_CHECK(options.timeout.count() > 0, ValueError,
               "the process-group timeout must be positive, got {} ms", options.timeout.count());
  const bool file = options.file_store.has_value();
  const detail::LaunchEnv env = detail::read_launch_env(!file);

  std::string device_host = env.master_addr;
  c10::intrusive_ptr<c10d::Store> store;
  if (file) {
    // The file store is sized for world_size participants.
    store = c10::make_intrusive<c10d::FileStore>(options.file_store->string(),
                                                 static_cast<int>(env.world_size));
    store->setTimeout(options.timeout);
  } else {
    // Every rank, rank 0 included, binds Gloo to its own address that faces MASTER_ADDR. With a
    // file store, Gloo uses MASTER_ADDR or its default instead.
    device_host = local_address_towards(env.master_addr, env.master_port, env.rank == 0);
    store = open_tcp_store(env, options.timeout);
  }

  // The same timeout bounds the store and Gloo's collectives.
  auto gloo = c10d::ProcessGroupGloo::Options::create(options.timeout);
  gloo->devices.push_back(c10d::ProcessGroupGloo::createDeviceForHostname(device_host));
  // The prefix keeps this group's keys apart from other users of the same store.
  auto prefixed = c10::make_intrusive<c10d::PrefixStore>("nemrak", store);
  c10::intrusive_ptr<c10d::ProcessGroup> group;
  try {
    group = c10::make_intrusive<c10d::ProcessGroupGloo>(prefixed, static_cast<int>(env.rank),
                                                        static_cast<int>(env.world_size), gloo);
  } catch (const std::exception& e) {
    utils::raise<OSError>("rank {} of {} could not join the process group: {}", env.rank,
                          env.world_size, e.what());
  }
  auto& s = state();
  s.group = group;
  s.rank = env.rank;
  s.world_size = env.world_size;
  s.local_rank = env.local_rank;
  // The models' sync group is set to this group and is cleared again by destroy_process_group.
  models::set_sync_group(group);
}

// The sync group is cleared before the state is reset. After this, is_distributed() is false and
// rank()/world_size() report 0 and 1.
void destroy_process_group() {
  models::set_sync_group({});
  state() = GroupState{};
}

bool is_distributed() { return static_cast<bool>(state().group); }
std::int64_t rank() { return state().rank; }
std::int64_t world_size() { return state().world_size; }
std::int64_t local_rank() { return state().local_rank; }
bool is_main() { return rank() == 0; }

// Every rank returns rank 0's value, carried in a one-element double tensor.
double broadcast_float(double value) {
  if (!is_distributed()) return value;
  std::vector<at::Tensor> box{at::full({1}, value, at::kDouble)};
  c10d::BroadcastOptions opts;
  opts.rootRank = 0;
  finish(active_group().broadcast(box, opts), "broadcast_float");
  return box[0].item<double>();
}

// Uses the default allreduce options, whose reduce op is sum. Every rank ends with the elementwise
// total.
void all_reduce(at::Tensor& tensor) {
  if (!is_distributed()) return;
  // The transport needs dense memory; reduce a dense copy and write it back.
  const bool dense = tensor.is_contiguous();
  // A contiguous tensor goes in as itself and shares storage, so the reduction lands in place with
  // no copy back.
  std::vector<at::Tensor> box{dense ? tensor : tensor.contiguous()};
  finish(active_group().allreduce(box), "all_reduce");
  if (!dense) tensor.copy_(box[0]);
}

}  // namespace nemrak::engine
