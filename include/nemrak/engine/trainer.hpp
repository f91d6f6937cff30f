#pragma once
// Training driver.
#include <optional>
#include <string>

#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

namespace nemrak::engine {

// ---- Mixed precision ---------------------------------------------------------------------------

// The autocast type of the training forward pass, decided once per run from the `amp` setting
// ("bf16", "fp16" or "off", matched exactly) and the training device:
//   "off"                          -> nullopt, nothing printed, CUDA never queried;
//   not a CUDA device / no CUDA    -> nullopt, prints the "AMP: no CUDA device ..." notice
//                                     (any setting but "off", valid or not);
//   "bf16" without native bfloat16 -> at::kHalf, prints the "AMP: this GPU has no native bf16 ..."
//                                     notice;
//   "bf16" / "fp16"                -> at::kBFloat16 / at::kHalf;
//   anything else                  -> KeyError whose message is the setting.
// nullopt means full precision; the gradient scaler is enabled exactly for at::kHalf. Notices go
// to standard output from every process.
std::optional<c10::ScalarType> resolve_amp(const std::string& requested, const c10::Device& device);

namespace detail {
// True only when the CUDA device (the current one when `device` has no index) has compute
// capability 8 or more; false on any failure of the query.
bool bf16_is_native(const c10::Device& device);
}  // namespace detail

// Scoped CUDA autocast of type `dtype` for the training forward pass. Does nothing when `dtype`
// is nullopt or `device` is not a CUDA device; otherwise restores the previous autocast state
// (and drops the autocast cast cache once the outermost region closes) on destruction.
class AutocastGuard {
 public:
  AutocastGuard(const c10::Device& device, std::optional<c10::ScalarType> dtype);
  ~AutocastGuard();
  AutocastGuard(const AutocastGuard&) = delete;
  AutocastGuard& operator=(const AutocastGuard&) = delete;

 private:
  bool active_ = false;
  bool prev_enabled_ = false;
  c10::ScalarType prev_dtype_ = c10::ScalarType::Half;
};

// ---- End of mixed precision --------------------------------------------------------------------

}  // namespace nemrak::engine
