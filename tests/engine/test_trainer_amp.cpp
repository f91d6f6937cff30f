/*
 * Tests how the mixed-precision setting is resolved. resolve_amp maps "bf16", "fp16" or "off"
 * together with a device to an autocast dtype. It asks CUDA, through injected query functions,
 * whether it is available, which device is current and what major capability a device has.
 * bf16_is_native judges one device from these queries, and AutocastGuard opens a CUDA autocast
 * region and restores the outer one on exit. FakeCuda plays the machine and logs each query, so
 * tests can also check which questions were asked.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ATen/autocast_mode.h>

#include "engine/trainer_detail.hpp"
#include "engine/trainer_test_util.hpp"
#include "expect_error.hpp"
#include "nemrak/engine/trainer.hpp"

namespace nemrak::engine {
namespace {

// Printed when bf16 is asked for on a GPU whose major capability is below 8.
const std::string DOWNGRADE =
    "AMP: this GPU has no native bf16 (pre-Ampere) \u2014 using fp16 + GradScaler instead\n";

// A machine with GPUs of the given capabilities; records every query.
struct FakeCuda {
  bool available = true;
  std::int64_t current = 0;
  std::vector<int> majors;  // per device index
  std::vector<std::string> calls;

  // The three callables answer availability, the current device index and a device's major
  // capability. majors.at throws for an unknown index, which serves as a failing query.
  detail::CudaQueries queries() {
    return {[this] {
              calls.push_back("available");
              return available;
            },
            [this] {
              calls.push_back("current");
              return current;
            },
            [this](std::int64_t index) {
              calls.push_back("major " + std::to_string(index));
              return majors.at(static_cast<std::size_t>(index));
            }};
  }
};

struct Resolved {
  std::optional<c10::ScalarType> dtype;
  std::string printed;
};

Resolved resolve(const std::string& requested, const std::string& device, FakeCuda& cuda) {
  testing::internal::CaptureStdout();
  // Uses the fake machine; the overload without queries uses the real one.
  auto dtype = detail::resolve_amp(requested, c10::Device(device), cuda.queries());
  return {dtype, testing::internal::GetCapturedStdout()};
}

TEST(ResolveAmp, Table) {
  struct Case {
    std::string requested, device;
    bool available;
    int major;
    std::optional<c10::ScalarType> dtype;
    std::string printed;
  };
  const std::optional<c10::ScalarType> none;
  // bf16 needs major ≥ 8 and otherwise drops to fp16 with the notice, while fp16 is kept on any
  // GPU. Without CUDA, or on CPU, the result is no dtype plus the NO_CUDA notice, even for unknown
  // text like "BF16" or "". "off" prints nothing anywhere.
  const Case cases[] = {
      {"bf16", "cuda", true, 8, at::kBFloat16, ""},
      {"bf16", "cuda", true, 9, at::kBFloat16, ""},
      {"bf16", "cuda", true, 7, at::kHalf, DOWNGRADE},
      {"fp16", "cuda", true, 7, at::kHalf, ""},
      {"fp16", "cuda", true, 8, at::kHalf, ""},
      {"off", "cuda", true, 8, none, ""},
      {"bf16", "cpu", true, 8, none, test::NO_CUDA},
      {"fp16", "cuda", false, 8, none, test::NO_CUDA},
      {"BF16", "cpu", true, 8, none, test::NO_CUDA},
      {"", "cpu", false, 8, none, test::NO_CUDA},
      {"off", "cpu", false, 8, none, ""},
  };
  for (const Case& c : cases) {
    FakeCuda cuda{c.available, 0, {c.major}, {}};
    const Resolved got = resolve(c.requested, c.device, cuda);
    EXPECT_EQ(got.dtype, c.dtype) << c.requested << " on " << c.device;
    EXPECT_EQ(got.printed, c.printed) << c.requested << " on " << c.device;
  }
}

// "off" returns before asking CUDA anything.
TEST(ResolveAmp, OffNeverQueriesCuda) {
  FakeCuda cuda{true, 0, {8}, {}};
  resolve("off", "cuda:0", cuda);
  EXPECT_TRUE(cuda.calls.empty());
}

TEST(ResolveAmp, UnknownSettingOnGpuIsKeyError) {
  // On a GPU the setting must match exactly, including case and spaces, or a KeyError names it.
  for (const char* requested : {"BF16", "fp32", " bf16", ""}) {
    FakeCuda cuda{true, 0, {8}, {}};
    EXPECT_ERROR(detail::resolve_amp(requested, c10::Device("cuda"), cuda.queries()), KeyError,
                 requested);
  }
}

TEST(Bf16IsNative, JudgesTheNamedOrCurrentDevice) {
  // Current device 1 has major 8 and device 0 has major 7.
  FakeCuda cuda{true, 1, {7, 8}, {}};
  EXPECT_TRUE(detail::bf16_is_native(c10::Device("cuda"), cuda.queries()));
  EXPECT_FALSE(detail::bf16_is_native(c10::Device("cuda:0"), cuda.queries()));
  EXPECT_TRUE(detail::bf16_is_native(c10::Device("cuda:1"), cuda.queries()));
  // A plain "cuda" first asks for the current device, while an indexed device asks only for its
  // major. Availability is never queried.
  EXPECT_EQ(cuda.calls, (std::vector<std::string>{"current", "major 1", "major 0", "major 1"}));
}

TEST(Bf16IsNative, FailingQueryMeansFalseAndBf16Downgrades) {
  FakeCuda cuda{true, 0, {8}, {}};
  // The fake throws for index 3, and bf16_is_native answers false instead of propagating it.
  EXPECT_FALSE(detail::bf16_is_native(c10::Device("cuda:3"), cuda.queries()));  // no device 3
  const Resolved got = resolve("bf16", "cuda:3", cuda);
  EXPECT_EQ(got.dtype, at::kHalf);
  EXPECT_EQ(got.printed, DOWNGRADE);
}

TEST(Bf16IsNative, FalseOnThisMachineWithoutGpu) {
  // Runs against the real machine and only where no GPU exists.
  if (detail::machine_cuda().available()) GTEST_SKIP() << "a GPU is present";
  EXPECT_FALSE(detail::bf16_is_native(c10::Device("cuda")));
  EXPECT_FALSE(detail::bf16_is_native(c10::Device("cuda:0")));
  testing::internal::CaptureStdout();
  EXPECT_EQ(resolve_amp("bf16", c10::Device("cuda")), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), test::NO_CUDA);
}

TEST(AutocastGuard, OpensAndRestoresCudaRegionsOnly) {
  // Records the outer state so the end of the test can check it comes back.
  ASSERT_FALSE(at::autocast::is_enabled());
  const c10::ScalarType outer_dtype = at::autocast::get_autocast_gpu_dtype();
  {
    // No dtype, or a CPU device, opens no autocast region at all.
    AutocastGuard off(c10::Device("cuda"), std::nullopt);
    EXPECT_FALSE(at::autocast::is_enabled());
    AutocastGuard cpu(c10::Device("cpu"), at::kBFloat16);
    EXPECT_FALSE(at::autocast::is_enabled());
    EXPECT_FALSE(at::autocast::is_cpu_enabled());
  }
  {
    AutocastGuard outer(c10::Device("cuda"), at::kBFloat16);
    EXPECT_TRUE(at::autocast::is_enabled());
    EXPECT_EQ(at::autocast::get_autocast_gpu_dtype(), at::kBFloat16);
    {
      AutocastGuard inner(c10::Device("cuda:0"), at::kHalf);
      EXPECT_EQ(at::autocast::get_autocast_gpu_dtype(), at::kHalf);
    }
    EXPECT_TRUE(at::autocast::is_enabled());
    EXPECT_EQ(at::autocast::get_autocast_gpu_dtype(), at::kBFloat16);
  }
  // Leaving the outer guard disables autocast and restores the dtype recorded at the start.
  EXPECT_FALSE(at::autocast::is_enabled());
  EXPECT_EQ(at::autocast::get_autocast_gpu_dtype(), outer_dtype);
}

}  // namespace
}  // namespace nemrak::engine
