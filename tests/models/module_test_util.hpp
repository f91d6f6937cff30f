#pragma once
// Names and sizes of a module's parts, for the model tests.
#include <cstdint>
#include <string>
#include <vector>

#include <torch/torch.h>

namespace nemrak::test {

// The keys of an ordered dict (named_parameters(), named_buffers(), named_children()) in order.
template <class Dict>
std::vector<std::string> keys_of(const Dict& d) {
  std::vector<std::string> out;
  for (const auto& item : d) out.push_back(item.key());
  return out;
}

inline std::vector<std::string> child_names(const torch::nn::Module& m) {
  return keys_of(m.named_children());
}

// The number of parameter values.
inline std::int64_t parameter_count(const torch::nn::Module& m) {
  std::int64_t n = 0;
  for (const auto& p : m.parameters()) n += p.numel();
  return n;
}

}  // namespace nemrak::test
