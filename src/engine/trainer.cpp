#include "nemrak/engine/trainer.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <exception>
#include <iostream>

#include <ATen/autocast_mode.h>
#include <ATen/detail/CUDAHooksInterface.h>
#include <torch/cuda.h>

#include "nemrak/utils/check.hpp"
#include "trainer_detail.hpp"

namespace nemrak::engine {

// ---- Mixed precision ---------------------------------------------------------------------------

namespace detail {
namespace {

// Compute capability straight from the CUDA driver: libtorch's C++ API has no device-properties
// query without the CUDA toolkit headers, and the driver library is present wherever a GPU is.
int driver_capability_major(std::int64_t index) {
  using InitFn = int (*)(unsigned);
  using DeviceGetFn = int (*)(int*, int);
  using AttributeFn = int (*)(int*, int, int);
  constexpr int COMPUTE_CAPABILITY_MAJOR = 75;  // CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR

  static void* const driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  NEMRAK_CHECK(driver != nullptr, OSError, "the CUDA driver library cannot be loaded");
  auto init = reinterpret_cast<InitFn>(dlsym(driver, "cuInit"));
  auto device_get = reinterpret_cast<DeviceGetFn>(dlsym(driver, "cuDeviceGet"));
  auto attribute = reinterpret_cast<AttributeFn>(dlsym(driver, "cuDeviceGetAttribute"));
  NEMRAK_CHECK(init && device_get && attribute, OSError, "the CUDA driver lacks a device query");
  NEMRAK_CHECK(init(0) == 0, OSError, "the CUDA driver does not initialise");
  NEMRAK_CHECK(index >= 0 && index <= INT32_MAX, ValueError, "invalid CUDA device {}", index);
  int device = 0;
  NEMRAK_CHECK(device_get(&device, static_cast<int>(index)) == 0, ValueError,
               "invalid CUDA device {}", index);
  int major = 0;
  NEMRAK_CHECK(attribute(&major, COMPUTE_CAPABILITY_MAJOR, device) == 0, OSError,
               "the capability of CUDA device {} cannot be read", index);
  return major;
}

}  // namespace

const CudaQueries& machine_cuda() {
  static const CudaQueries queries{
      [] { return torch::cuda::is_available(); },
      [] {
        const std::int64_t index = at::detail::getCUDAHooks().current_device();
        NEMRAK_CHECK(index >= 0, ValueError, "no current CUDA device");
        return index;
      },
      driver_capability_major,
  };
  return queries;
}

bool bf16_is_native(const c10::Device& device, const CudaQueries& cuda) {
  try {
    const std::int64_t index = device.has_index() ? device.index() : cuda.current_device();
    // Compute capability 8 (Ampere) is where bfloat16 stops being emulated.
    return cuda.capability_major(index) >= 8;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<c10::ScalarType> resolve_amp(const std::string& requested, const c10::Device& device,
                                           const CudaQueries& cuda) {
  if (requested == "off") return std::nullopt;
  // Autocast regions are CUDA-only here, so without a GPU the setting is not even validated.
  if (!device.is_cuda() || !cuda.available()) {
    std::cout
        << "AMP: no CUDA device \u2014 training in fp32 (expect it to be slow; CPU is fine for "
           "inference and small experiments)"
        << std::endl;
    return std::nullopt;
  }
  if (requested == "bf16" && !bf16_is_native(device, cuda)) {
    std::cout << "AMP: this GPU has no native bf16 (pre-Ampere) \u2014 using fp16 + GradScaler "
                 "instead"
              << std::endl;
    return at::kHalf;
  }
  if (requested == "bf16") return at::kBFloat16;
  if (requested == "fp16") return at::kHalf;
  throw KeyError(requested);
}

}  // namespace detail

bool detail::bf16_is_native(const c10::Device& device) {
  return bf16_is_native(device, machine_cuda());
}

std::optional<c10::ScalarType> resolve_amp(const std::string& requested,
                                           const c10::Device& device) {
  return detail::resolve_amp(requested, device, detail::machine_cuda());
}

AutocastGuard::AutocastGuard(const c10::Device& device, std::optional<c10::ScalarType> dtype) {
  if (!dtype || !device.is_cuda()) return;
  active_ = true;
  prev_enabled_ = at::autocast::is_enabled();
  prev_dtype_ = at::autocast::get_autocast_gpu_dtype();
  at::autocast::set_autocast_gpu_dtype(*dtype);
  at::autocast::set_enabled(true);
  at::autocast::increment_nesting();
}

AutocastGuard::~AutocastGuard() {
  if (!active_) return;
  // Casts cached for the region's weights stay valid only until the outermost region ends.
  if (at::autocast::decrement_nesting() == 0) at::autocast::clear_cache();
  at::autocast::set_enabled(prev_enabled_);
  at::autocast::set_autocast_gpu_dtype(prev_dtype_);
}

// ---- End of mixed precision --------------------------------------------------------------------

}  // namespace nemrak::engine
