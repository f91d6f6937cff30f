/*
 * Tests HRBackbone, which turns (B, 3, H, W) images, H and W multiples of 32, into five maps at
 * strides 2, 4, 8, 16 and 32. Channel counts scale with width_mult, and every batch norm in the
 * network uses the shared BN_MOMENTUM of 0.03.
 */
#include "nemrak/models/backbone.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

#include <torch/torch.h>

#include "expect_error.hpp"
#include "nemrak/models/batchnorm.hpp"
#include "nemrak/utils/errors.hpp"

namespace {

using nemrak::models::HRBackbone;

struct WidthCase {
  double width_mult;
  std::array<std::int64_t, 5> channels;
};

TEST(HRBackbone, FiveMapsAtStridesTwoToThirtyTwo) {
  constexpr std::array<std::int64_t, 5> strides{2, 4, 8, 16, 32};
  for (const WidthCase& c :
       {WidthCase{1.0, {64, 18, 36, 72, 144}}, WidthCase{0.25, {16, 5, 9, 18, 36}}}) {
    HRBackbone net(c.width_mult);
    EXPECT_EQ(net->channels(), c.channels);
    // 64 x 96 is a multiple of 32 both ways, so the stride-32 map is 2 x 3.
    const auto ys = net(torch::randn({2, 3, 64, 96}));
    ASSERT_EQ(ys.size(), 5u);
    for (std::size_t i = 0; i < ys.size(); ++i) {
      EXPECT_EQ(ys[i].sizes(),
                (at::IntArrayRef{2, c.channels[i], 64 / strides[i], 96 / strides[i]}))
          << c.width_mult << " level " << i;
    }
  }
}

TEST(HRBackbone, EveryBatchNormUsesTheSharedMomentum) {
  HRBackbone net(0.25);
  int count = 0;
  for (const auto& m : net->modules()) {
    if (const auto* bn = m->as<nemrak::models::BatchNorm2dImpl>()) {
      EXPECT_DOUBLE_EQ(bn->options.momentum, nemrak::models::BN_MOMENTUM);
      ++count;
    }
  }
  EXPECT_EQ(count, 1 + 4 * 2 + 12);  // stem, two per stage, one per fusion path
  EXPECT_DOUBLE_EQ(nemrak::models::BN_MOMENTUM, 0.03);
}

TEST(HRBackbone, RejectsBadWidthAndInputSides) {
  // The text is the Python spelling of each value, which the error message must contain.
  const std::pair<double, const char*> widths[] = {
      {0.0, "0.0"}, {-1.0, "-1.0"}, {std::numeric_limits<double>::quiet_NaN(), "nan"}};
  for (const auto& [w, text] : widths) {
    EXPECT_ERROR(HRBackbone{w}, ValueError,
                 std::string("width_mult must be positive, got ") + text);
  }
  HRBackbone net(0.25);
  // 48 is not a multiple of 32, so the call is rejected though 64 is.
  EXPECT_ERROR(net(torch::zeros({1, 3, 48, 64})), ValueError,
               "expected images (B, 3, H, W) with H and W multiples of 32, got (1, 3, 48, 64)");
}

}  // namespace
