/*
 * Tests ProtoNet: three ConvBNSiLU blocks of 64 channels then a biased 1x1 convolution to n_protos
 * maps, 32 by default, at the input's spatial size. The output has no activation, so values can be
 * negative.
 */
#include "nemrak/models/heads/segment.hpp"

#include <gtest/gtest.h>

#include <torch/torch.h>

#include "models/module_test_util.hpp"
#include "nemrak/models/heads/detect.hpp"

namespace {

using nemrak::models::heads::ConvBNSiLUImpl;
using nemrak::models::heads::ProtoNet;

using nemrak::test::parameter_count;

TEST(ProtoNet, RawPrototypesAtTheInputSize) {
  torch::manual_seed(0);
  ProtoNet proto;
  EXPECT_EQ(proto->options.n_protos, 32);
  // 96·64·9 + 128, 2 · (64·64·9 + 128), 64·32 + 32
  EXPECT_EQ(parameter_count(*proto), 131488);
  const at::Tensor out = proto(torch::randn({2, 96, 12, 10}));
  EXPECT_EQ(out.sizes(), (at::IntArrayRef{2, 32, 12, 10}));
  EXPECT_LT(out.min().item<float>(), 0.0f);  // no activation on the output
}

TEST(ProtoNet, PrototypeCountChangesOnlyTheOutputWidth) {
  // Input channels 8 and 5 prototypes: only the final convolution's width follows the count.
  ProtoNet proto(8, 5);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(proto->net[i]->as<ConvBNSiLUImpl>()->out_ch, 64);
  }
  const auto* last = proto->net[3]->as<torch::nn::Conv2dImpl>();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->options.kernel_size()->at(0), 1);
  EXPECT_TRUE(last->bias.defined());
  EXPECT_EQ(proto(torch::randn({1, 8, 4, 4})).sizes(), (at::IntArrayRef{1, 5, 4, 4}));
}

}  // namespace
