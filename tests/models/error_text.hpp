#pragma once
// The message of the exception of type E that `f` throws, or a marker text.
#include <string>

template <class E, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}
