#pragma once
// Numbers of annotation attributes and texts, read in place with Python's
// float() rules. Nearly every such number is written the plain way ("746.49",
// "-3", ".5e2"): std::from_chars reads exactly those the way float() does,
// without copying them. Anything else (spaces, a '+', underscores, inf/nan
// spellings, values beyond the double range) takes the complete rules of
// utils::parse_py_float.
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

#include "nemrak/utils/text.hpp"

namespace nemrak::data::parsers::detail {

// float(text); nullopt when Python would refuse it.
inline std::optional<double> read_float(std::string_view text) {
  const char* const end = text.data() + text.size();
  const char* p = text.data();
  if (p != end && *p == '-') ++p;
  // A digit or '.' first: from_chars takes no inf/nan spelling, no '+', no
  // space, so what it reads in full is a literal float() reads alike.
  if (p != end && ((*p >= '0' && *p <= '9') || *p == '.')) {
    double value = 0.0;
    auto [last, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc() && last == end) return value;
  }
  return utils::parse_py_float(text);
}

}  // namespace nemrak::data::parsers::detail
