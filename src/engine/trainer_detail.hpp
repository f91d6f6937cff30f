#pragma once
// Internals of the trainer module that tests reach.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

namespace nemrak::engine::detail {

// ---- Mixed precision ---------------------------------------------------------------------------

// The CUDA queries the precision policy makes; tests replace them to play other hardware.
struct CudaQueries {
  std::function<bool()> available;
  std::function<std::int64_t()> current_device;
  // Compute-capability major of a device; throws when the query fails.
  std::function<int(std::int64_t)> capability_major;
};

// Queries of the machine at hand: libtorch for availability and the current device, the CUDA
// driver for the capability.
const CudaQueries& machine_cuda();

// True only when the CUDA device (the current one when `device` has no index) has compute
// capability 8 or more; false on any failure of the query.
bool bf16_is_native(const c10::Device& device);
bool bf16_is_native(const c10::Device& device, const CudaQueries& cuda);
std::optional<c10::ScalarType> resolve_amp(const std::string& requested, const c10::Device& device,
                                           const CudaQueries& cuda);

// ---- End of mixed precision --------------------------------------------------------------------

}  // namespace nemrak::engine::detail
