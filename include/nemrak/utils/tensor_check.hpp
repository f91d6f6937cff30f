#pragma once
// The one tensor-shape check: `{-1, 4}` accepts any row count and four columns.
// Messages use the Python tuple text of shapes: "boxes must have shape (*, 4), got (3, 5)".
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <ATen/core/Tensor.h>
#include <fmt/format.h>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/pyfmt.hpp"

namespace nemrak::utils {

// True when `t` has as many dimensions as `want` and every size of `want`
// that is not negative.
inline bool shape_matches(const at::Tensor& t, std::initializer_list<std::int64_t> want) {
  if (t.dim() != static_cast<std::int64_t>(want.size())) return false;
  std::int64_t d = 0;
  for (const std::int64_t w : want) {
    if (w >= 0 && t.size(d) != w) return false;
    ++d;
  }
  return true;
}

// The expected shape as a Python tuple with `*` for free sizes: (*, 4), (3,).
inline std::string shape_pattern(std::initializer_list<std::int64_t> want) {
  std::string text = "(";
  std::size_t i = 0;
  for (const std::int64_t w : want) {
    if (i++) text += ", ";
    text += w < 0 ? std::string("*") : std::to_string(w);
  }
  text += want.size() == 1 ? ",)" : ")";
  return text;
}

inline std::string shape_of(const at::Tensor& t) { return shape_tuple(t.sizes().vec()); }

// ValueError "{name} must have shape {pattern}, got {shape}" unless the shape matches.
inline void check_shape(const at::Tensor& t, std::initializer_list<std::int64_t> want,
                        std::string_view name) {
  if (!shape_matches(t, want)) {
    raise<ValueError>("{} must have shape {}, got {}", name, shape_pattern(want), shape_of(t));
  }
}

// ValueError "{name} has {numel} entries, expected {n}" unless `t` holds `n` values.
inline void check_numel(const at::Tensor& t, std::int64_t n, std::string_view name) {
  NEMRAK_CHECK(t.numel() == n, ValueError, "{} has {} entries, expected {}", name, t.numel(), n);
}

}  // namespace nemrak::utils
