/*
 * Tests normalize. It turns uint8 image tensors into float32 values in [0, 1] by dividing by 255,
 * keeps the shape, and leaves its input unchanged. Any other dtype, or an undefined tensor, raises
 * TypeError.
 */
#include "nemrak/utils/normalize.hpp"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "expect_error.hpp"

namespace nemrak::utils {
namespace {

TEST(Normalize, MapsPixelsToUnitRangeAsFloat32) {
  const at::Tensor img = at::tensor({0, 1, 128, 254, 255}, at::kByte).reshape({1, 1, 1, 5});
  const at::Tensor x = normalize(img);
  EXPECT_EQ(x.scalar_type(), at::kFloat);
  EXPECT_EQ(x.sizes(), img.sizes());
  const float expected[] = {0.0f, 1.0f / 255.0f, 128.0f / 255.0f, 254.0f / 255.0f, 1.0f};
  // Exact equality: each value must equal the float quotient, e.g. 128 gives 128.0f / 255.0f.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(x.flatten()[i].item<float>(), expected[i]) << i;
}

TEST(Normalize, LeavesTheInputUntouched) {
  const at::Tensor img = at::full({2, 3, 4, 4}, 200, at::kByte);
  // The result is discarded; only the input is checked.
  normalize(img);
  EXPECT_TRUE(img.eq(200).all().item<bool>());
}

TEST(Normalize, RefusesAnythingButUint8) {
  EXPECT_ERROR(normalize(at::zeros({1, 3, 2, 2}, at::kFloat)), TypeError,
               "normalize expects uint8 images, got Float");
  EXPECT_ERROR(normalize(at::Tensor()), TypeError, "normalize expects uint8 images, got no tensor");
}

}  // namespace
}  // namespace nemrak::utils
