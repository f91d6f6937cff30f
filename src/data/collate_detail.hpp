#pragma once
// Internals of collation that tests reach.
#include <cstdint>

#include "nemrak/data/collate.hpp"

namespace nemrak::data::detail {

// Truncated images so far in this process.
std::int64_t trunc_count();

}  // namespace nemrak::data::detail
