#pragma once
// Internals of manifest loading that tests reach.
#include <array>
#include <string>
#include <string_view>

#include "nemrak/data/sources.hpp"

namespace nemrak::data::detail {

// The required keys of a manifest entry, in the order the message lists them.
inline constexpr std::array<std::string_view, 5> REQUIRED{"name", "path", "images_root", "split",
                                                          "provides"};
// `p` joined to `base` unless absolute, then normalised lexically.
std::string resolve(std::string_view base, std::string_view p);

}  // namespace nemrak::data::detail
