#pragma once
// Internals of drawing that tests reach.
#include <array>

#include "nemrak/utils/viz.hpp"

namespace nemrak::utils::detail {

// Ten Color values, each built from three integers between 0 and 255; inline constexpr gives every
// including file one shared definition usable in constant expressions.
inline constexpr std::array<Color, 10> COLORS = {{{56, 56, 255},
                                                  {31, 112, 255},
                                                  {29, 178, 255},
                                                  {49, 210, 207},
                                                  {10, 249, 72},
                                                  {23, 204, 146},
                                                  {134, 219, 61},
                                                  {52, 147, 26},
                                                  {187, 212, 0},
                                                  {168, 153, 44}}};

}  // namespace nemrak::utils::detail
