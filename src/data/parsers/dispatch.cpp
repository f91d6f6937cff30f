/*
 * Validation for the annotation readers: a root tag is checked against the one expected, image
 * width and height are read into positive ints, and coordinate values are rejected if not finite.
 * Every failure raises ValueError with a message naming the file, the image and, for coordinates,
 * the label. Dimensions go through whole_number, so integer text and float text of integral value
 * are both accepted.
 */
#include "nemrak/data/parsers/dispatch.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/text.hpp"

namespace nemrak::data::parsers {

namespace {

// A whole number: integer text, or a float text of integral value ("640.0").
std::optional<std::int64_t> whole_number(std::string_view text) {
  try {
    // Integer text is tried first; one too large for int64 raises OverflowError and is refused,
    // not retried as a float.
    if (auto n = utils::parse_py_int(text)) return n;
  } catch (const OverflowError&) {
    return std::nullopt;
  }
  std::optional<double> x = utils::parse_py_float(text);
  // The 1e18 bound keeps the cast below within int64 range; "640.0" passes as 640, while "640.5"
  // fails the trunc test.
  if (!x || !std::isfinite(*x) || std::trunc(*x) != *x || std::fabs(*x) > 1e18) return std::nullopt;
  return static_cast<std::int64_t>(*x);
}

int require_dim(std::optional<std::string_view> text, std::string_view what, std::string_view path,
                std::string_view image) {
  NEMRAK_CHECK(text, ValueError, "{}: image {} has no {}", path, utils::repr_str(image), what);
  std::optional<std::int64_t> n = whole_number(*text);
  // Zero, negatives and values above INT_MAX are refused, so the cast below cannot narrow; "0" and
  // "3000000000" both fail.
  NEMRAK_CHECK(n && *n > 0 && *n <= std::numeric_limits<int>::max(), ValueError,
               "{}: image {} has invalid {} {} (expected a positive integer)", path,
               utils::repr_str(image), what, utils::repr_str(*text));
  return static_cast<int>(*n);
}

[[noreturn]] void fail_non_finite(std::string_view path, std::string_view image,
                                  std::string_view label, std::string_view what) {
  utils::raise<ValueError>("{}: image {} label {}: non-finite {} coordinates", path,
                           utils::repr_str(image), utils::repr_str(label), what);
}

}  // namespace

void require_root(std::string_view root_tag, std::string_view expected, std::string_view format,
                  std::string_view path) {
  // The tag must match exactly, with no case folding.
  if (root_tag == expected) return;
  utils::raise<ValueError>("{}: root tag {} is not a {} {} file", path, utils::repr_str(root_tag),
                           format, utils::repr_str(expected));
}

std::pair<int, int> require_size(std::optional<std::string_view> width_text,
                                 std::optional<std::string_view> height_text, std::string_view path,
                                 std::string_view image) {
  int w = require_dim(width_text, "width", path, image);
  int h = require_dim(height_text, "height", path, image);
  return {w, h};
}

void require_finite(std::span<const float> values, std::string_view path, std::string_view image,
                    std::string_view label, std::string_view what) {
  for (float v : values) {
    // Stops at the first NaN or infinity; the error does not say which value it was.
    if (!std::isfinite(v)) fail_non_finite(path, image, label, what);
  }
}

void require_finite(const Points& points, std::string_view path, std::string_view image,
                    std::string_view label, std::string_view what) {
  // Each point's coordinates go through the span overload above.
  for (const Point& p : points) require_finite(p, path, image, label, what);
}

}  // namespace nemrak::data::parsers
