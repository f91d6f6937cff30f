#pragma once
// One way to refuse bad input: throw a library error with a formatted message.
//
//   NEMRAK_CHECK(n >= 1, ValueError, "micro_batch must be at least 1, got {}", n);
//   utils::raise<KeyError>("unknown key {}", utils::repr_str(key));
//
// The message is only formatted when the check fails.
#include <utility>

#include <fmt/format.h>

#include "nemrak/utils/errors.hpp"

namespace nemrak::utils {

template <class E, class... Args>
[[noreturn]] void raise(fmt::format_string<Args...> text, Args&&... args) {
  throw E(fmt::format(text, std::forward<Args>(args)...));
}

}  // namespace nemrak::utils

// Throws `::nemrak::Kind` with the fmt-formatted message unless `cond` holds.
#define NEMRAK_CHECK(cond, Kind, ...)                                 \
  do {                                                                \
    if (!(cond)) ::nemrak::utils::raise<::nemrak::Kind>(__VA_ARGS__); \
  } while (false)
