/*
 * Checks the project's BatchNorm2d against libtorch's own module. It must expose the same
 * parameter and buffer names, and give matching outputs and running statistics in both training
 * and evaluation. A clone must be independent and keep the `sync` flag. Input that is not 4D must
 * raise a ValueError.
 */
#include "nemrak/models/batchnorm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <torch/torch.h>

#include "expect_error.hpp"
#include "models/module_test_util.hpp"
#include "nemrak/utils/errors.hpp"

namespace {

using nemrak::models::BatchNorm2d;
using nemrak::models::BatchNorm2dImpl;

using nemrak::test::keys_of;

TEST(BatchNorm2d, HasTorchsParameterAndBufferNames) {
  BatchNorm2d bn(3);
  EXPECT_EQ(keys_of(bn->named_parameters()), (std::vector<std::string>{"weight", "bias"}));
  EXPECT_EQ(keys_of(bn->named_buffers()),
            (std::vector<std::string>{"running_mean", "running_var", "num_batches_tracked"}));
  // Torch keeps this counter as a 64-bit integer, so its dtype is checked along with its name.
  EXPECT_EQ(bn->num_batches_tracked.scalar_type(), at::kLong);
}

TEST(BatchNorm2d, MatchesTorchInTrainingAndEvaluation) {
  torch::manual_seed(0);
  BatchNorm2d ours(4, 0.03);
  torch::nn::BatchNorm2d ref(torch::nn::BatchNorm2dOptions(4).momentum(0.03));
  {
    torch::NoGradGuard no_grad;
    // The weights are random rather than the default ones, so a weight that is ignored or
    // misplaced would change the output; the reference gets an identical copy.
    ours->weight.uniform_(0.5, 1.5);
    ref->weight.copy_(ours->weight);
  }
  for (int step = 0; step < 2; ++step) {
    // Scaling by 3 and shifting by 1 gives batch statistics far from the starting running mean 0
    // and variance 1, so each momentum-0.03 update is visible; two steps must leave the counter at
    // 2.
    const at::Tensor x = torch::randn({2, 4, 3, 5}) * 3 + 1;
    EXPECT_TRUE(at::allclose(ours(x), ref(x), 1e-5, 1e-6));
  }
  EXPECT_TRUE(at::allclose(ours->running_mean, ref->running_mean));
  EXPECT_TRUE(at::allclose(ours->running_var, ref->running_var));
  EXPECT_EQ(ours->num_batches_tracked.item<std::int64_t>(), 2);

  // In eval mode both modules normalise with their running statistics, and the counter must stay
  // at 2.
  ours->eval();
  ref->eval();
  const at::Tensor x = torch::randn({1, 4, 2, 2});
  EXPECT_TRUE(at::allclose(ours(x), ref(x), 1e-5, 1e-6));
  EXPECT_EQ(ours->num_batches_tracked.item<std::int64_t>(), 2);
}

TEST(BatchNorm2d, CloneIsIndependentAndKeepsTheSyncSwitch) {
  BatchNorm2d bn(2, 0.03);
  bn->sync = true;
  auto copy = std::dynamic_pointer_cast<BatchNorm2dImpl>(bn->clone());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->sync);
  EXPECT_DOUBLE_EQ(copy->options.momentum, 0.03);
  // Inputs shifted by 5 move the copy's running mean away from zero, while the original's mean and
  // counter must stay at their initial values, so no buffer is shared.
  copy->forward(torch::randn({2, 2, 2, 2}) + 5);
  EXPECT_EQ(bn->num_batches_tracked.item<std::int64_t>(), 0);
  EXPECT_TRUE(at::equal(bn->running_mean, at::zeros({2})));
  EXPECT_FALSE(at::equal(copy->running_mean, at::zeros({2})));
}

TEST(BatchNorm2d, RejectsMapsThatAreNotFourDimensional) {
  BatchNorm2d bn(2);
  EXPECT_ERROR(bn(torch::zeros({2, 2, 3})), ValueError, "expected 4D input (got 3D input)");
}

}  // namespace
