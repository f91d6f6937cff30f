#pragma once
// The message of the exception of type E that `f` throws, or NO_EXCEPTION
// when `f` returns; an exception of another type passes through.
#include <string>

inline constexpr const char* NO_EXCEPTION = "<no exception>";

template <class E, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return NO_EXCEPTION;
}
