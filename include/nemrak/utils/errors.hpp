#pragma once
// Error kinds shared by every module. what() carries the message exactly as
// worded, without any extra quoting.
#include <stdexcept>
#include <string>

namespace nemrak {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

#define NEMRAK_ERROR_KIND(Name) \
  struct Name : Error {         \
    using Error::Error;         \
  }

NEMRAK_ERROR_KIND(ValueError);
NEMRAK_ERROR_KIND(KeyError);
NEMRAK_ERROR_KIND(TypeError);
NEMRAK_ERROR_KIND(IndexError);
NEMRAK_ERROR_KIND(OSError);  // missing or unreadable file
NEMRAK_ERROR_KIND(ZeroDivisionError);
NEMRAK_ERROR_KIND(OverflowError);
NEMRAK_ERROR_KIND(AssertionError);

#undef NEMRAK_ERROR_KIND

}  // namespace nemrak
