/*
 * Tests TagHead, which takes four branch maps, averages each over space, joins the pooled channels
 * in branch order into one 270-wide vector (18 + 36 + 72 + 144) and maps it through dropout, 0.1
 * by default, and a biased linear layer to one logit per tag. In evaluation mode the output
 * repeats exactly for the same input.
 */
#include "nemrak/models/heads/classify.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <torch/torch.h>

namespace {

using nemrak::models::heads::TagHead;

std::vector<at::Tensor> branch_maps(std::int64_t batch) {
  return {torch::randn({batch, 18, 16, 16}), torch::randn({batch, 36, 8, 8}),
          torch::randn({batch, 72, 4, 4}), torch::randn({batch, 144, 2, 2})};
}

TEST(TagHead, OneLogitPerTagAndDeterministicInEvaluation) {
  TagHead head;
  EXPECT_EQ(head->fc->weight.sizes(), (at::IntArrayRef{1, 270}));
  EXPECT_TRUE(head->fc->bias.defined());
  EXPECT_DOUBLE_EQ(head->drop->options.p(), 0.1);
  const auto ys = branch_maps(3);
  EXPECT_EQ(head(ys).sizes(), (at::IntArrayRef{3, 1}));
  head->eval();
  EXPECT_TRUE(at::equal(head(ys), head(ys)));
}

TEST(TagHead, PooledColumnsFollowTheBranchOrder) {
  TagHead head(std::vector<std::int64_t>{18, 36, 72, 144}, 1, 0.0);
  std::vector<at::Tensor> ys;
  float value = 1.0f;
  for (const std::int64_t c : {18, 36, 72, 144}) {
    // Mean over space is `value`, though no position holds it.
    ys.push_back(torch::full({1, c, 2, 2}, value) +
                 torch::tensor({-1.0f, 1.0f, 2.0f, -2.0f}).reshape({1, 1, 2, 2}));
    value += 1.0f;
  }
  struct Case {
    std::int64_t column;
    float value;
  };
  // Column bounds follow the running channel sums: 0 to 17 is the first branch, 18 to 53 the
  // second, 54 to 125 the third and 126 to 269 the fourth.
  for (const Case& c : {Case{0, 1}, Case{17, 1}, Case{18, 2}, Case{53, 2}, Case{54, 3},
                        Case{125, 3}, Case{126, 4}, Case{269, 4}}) {
    torch::NoGradGuard no_grad;
    head->fc->weight.zero_();
    head->fc->bias.zero_();
    // With every other weight and the bias at zero, the logit equals that one pooled column.
    head->fc->weight[0][c.column] = 1.0f;
    EXPECT_FLOAT_EQ(head(ys).item<float>(), c.value) << c.column;
  }
}

}  // namespace
