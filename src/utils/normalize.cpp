#include "nemrak/utils/normalize.hpp"

#include <ATen/ATen.h>

#include "nemrak/utils/check.hpp"

namespace nemrak::utils {

at::Tensor normalize(const at::Tensor& img) {
  // Rescaling float input a second time would silently darken it, so only raw pixels pass.
  NEMRAK_CHECK(img.defined() && img.scalar_type() == at::kByte, TypeError,
               "normalize expects uint8 images, got {}",
               img.defined() ? std::string(c10::toString(img.scalar_type())) : "no tensor");
  return img.to(at::kFloat).div_(255.0);
}

}  // namespace nemrak::utils
