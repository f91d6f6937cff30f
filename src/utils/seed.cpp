/*
 * Seeds, captures and restores four generator families as one unit: the thread's std_random
 * engine, the thread's np_random generator, torch's default CPU generator and the default CUDA
 * generator of every visible device. Each torch generator is read or written under its own mutex.
 * A captured RngState holds the std engine as stream text, the np_random State, one CPU tensor
 * and, when CUDA is available, one tensor per device. set_rng_state restores in that same order
 * and throws KeyError at the first missing part, so parts restored before it stay changed.
 */
#include "nemrak/utils/seed.hpp"

#include <mutex>
#include <sstream>

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/core/Generator.h>
#include <ATen/detail/CUDAHooksInterface.h>
#include <torch/cuda.h>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/tensor_check.hpp"

namespace nemrak::utils {
namespace {

// Empty when CUDA is unavailable; otherwise one default generator per device, in device-index
// order.
std::vector<at::Generator> cuda_generators() {
  std::vector<at::Generator> out;
  if (!torch::cuda::is_available()) return out;
  const auto& hooks = at::detail::getCUDAHooks();
  const int n = hooks.getNumGPUs();
  for (int i = 0; i < n; ++i) {
    out.push_back(hooks.getDefaultCUDAGenerator(static_cast<c10::DeviceIndex>(i)));
  }
  return out;
}

// Holds the generator's mutex so another thread drawing from it cannot change the state mid-read.
at::Tensor state_of(at::Generator gen) {
  std::lock_guard<std::mutex> lock(gen.mutex());
  return gen.get_state();
}

// torch checks only the size of a state, and with an error of its own: check the kind as well,
// against the generator's current state, before handing it over.
void restore(at::Generator gen, const at::Tensor& state, const std::string& what) {
  std::lock_guard<std::mutex> lock(gen.mutex());
  const at::Tensor current = gen.get_state();
  // A wrong dtype, a GPU tensor, an undefined tensor or a shape different from the live state
  // raises ValueError, and the generator is left as it was.
  NEMRAK_CHECK(state.defined() && state.scalar_type() == at::kByte && state.device().is_cpu() &&
                   state.sizes() == current.sizes(),
               ValueError, "{} state must be a uint8 CPU tensor of shape {}, got {}", what,
               shape_of(current), state.defined() ? shape_of(state) : "no tensor");
  gen.set_state(state);
}

}  // namespace

std::vector<std::string> RngState::keys() { return {"python", "numpy", "torch", "cuda"}; }

// The std and torch generators take the seed cast to uint64, but np_random rejects seeds outside
// 0..2^32-1 with ValueError, after std_random has already been reseeded and before torch is
// touched.
void seed_everything(std::int64_t seed) {
  std_random().seed(static_cast<std::uint64_t>(seed));
  np_random().seed(seed);
  const auto as_torch_seed = static_cast<std::uint64_t>(seed);
  {
    at::Generator cpu = at::detail::getDefaultCPUGenerator();
    std::lock_guard<std::mutex> lock(cpu.mutex());
    cpu.set_current_seed(as_torch_seed);
  }
  for (at::Generator gen : cuda_generators()) {
    std::lock_guard<std::mutex> lock(gen.mutex());
    gen.set_current_seed(as_torch_seed);
  }
}

// The std engine is stored as its operator<< text. cuda stays unset without CUDA and is an empty
// list on a CUDA machine with no devices.
RngState rng_state() {
  RngState s;
  std::ostringstream text;
  text << std_random();
  s.python = text.str();
  s.numpy = np_random().get_state();
  s.torch = state_of(at::detail::getDefaultCPUGenerator());
  if (torch::cuda::is_available()) {
    s.cuda.emplace();
    for (at::Generator gen : cuda_generators()) s.cuda->push_back(state_of(gen));
  }
  return s;
}

// The text must parse as a complete engine state followed only by whitespace; the live engine is
// replaced only after that check passes.
void set_rng_state(const RngState& state) {
  if (!state.python) throw KeyError("python");
  std::istringstream text(*state.python);
  std::mt19937_64 restored;
  text >> restored;
  NEMRAK_CHECK(!text.fail() && (text >> std::ws).eof(), ValueError,
               "python state is not a standard generator state");
  std_random() = restored;

  if (!state.numpy) throw KeyError("numpy");
  np_random().set_state(*state.numpy);

  if (!state.torch.defined()) throw KeyError("torch");
  restore(at::detail::getDefaultCPUGenerator(), state.torch, "torch");

  // A state without cuda entries, or a machine without CUDA, leaves the GPU generators untouched.
  if (!state.cuda || !torch::cuda::is_available()) return;
  const std::vector<at::Generator> gens = cuda_generators();
  // Fewer entries than devices is allowed: entry i restores device i and the devices after the
  // last entry keep their state.
  NEMRAK_CHECK(state.cuda->size() <= gens.size(), ValueError,
               "cuda state holds {} devices, this machine has {}", state.cuda->size(), gens.size());
  for (std::size_t i = 0; i < state.cuda->size(); ++i) {
    restore(gens[i], (*state.cuda)[i], "cuda");
  }
}

}  // namespace nemrak::utils
