#pragma once
// UTF-8 text one character at a time, through ICU's strict decoder: overlong
// forms, surrogates and values past U+10FFFF are malformed.
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nemrak::utils {

// Calls step(code_point, start, end) for each character of `s`, where
// [start, end) are its bytes. A malformed sequence gives code_point -1 for its
// first byte alone, and the walk goes on at the next byte.
template <class Step>
void for_each_code_point(std::string_view s, Step&& step) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) i = start + 1;
    step(static_cast<std::int32_t>(c), start, i);
  }
}

}  // namespace nemrak::utils
