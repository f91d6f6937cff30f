// Synchronised batch normalisation across two processes against plain batch
// normalisation of the two processes' batches concatenated.
#include <gtest/gtest.h>
#include <torch/serialize.h>

#include <ATen/ATen.h>

#include "nemrak/engine/distributed.hpp"
#include "nemrak/models/batchnorm.hpp"
#include "output_dir.hpp"
#include "ranks.hpp"

namespace nemrak::engine {
namespace {

// The whole batch: five images, of which rank 0 takes three and rank 1 two,
// so the processes' shares differ in size.
constexpr std::int64_t SPLIT = 3;

struct Inputs {
  at::Tensor x, probe;
};

Inputs make_inputs() {
  auto gen = at::make_generator<at::CPUGeneratorImpl>(7);
  // An offset far from 0 shows cancellation in the variance.
  at::Tensor x = at::randn({5, 4, 3, 3}, gen) * 2 + 50;
  at::Tensor probe = at::randn({5, 4, 3, 3}, gen);
  return {x, probe};
}

models::BatchNorm2d make_layer() {
  models::BatchNorm2d bn(4, 0.3);
  bn->sync = true;
  at::NoGradGuard no_grad;
  bn->weight.copy_(at::tensor({1.0f, 0.5f, 2.0f, -1.0f}));
  bn->bias.copy_(at::tensor({0.0f, 1.0f, -1.0f, 0.25f}));
  bn->running_mean.fill_(49.0);
  return bn;
}

// Output, input gradient, summed parameter gradients and running statistics of
// a training step on `x` (with `probe` weighting the output).
std::vector<at::Tensor> step(const at::Tensor& x_in, const at::Tensor& probe) {
  auto bn = make_layer();
  bn->train();
  at::Tensor x = x_in.clone().requires_grad_(true);
  at::Tensor y = bn->forward(x);
  (y * probe).sum().backward();
  at::Tensor wg = bn->weight.grad().clone();
  at::Tensor bg = bn->bias.grad().clone();
  all_reduce(wg);  // the data-parallel reduction, summed
  all_reduce(bg);
  return {y.detach(), x.grad(), wg, bg, bn->running_mean.clone(), bn->running_var.clone()};
}

TEST(Ranks, SynchronisedStep) {
  NEMRAK_RANKS_ONLY();
  test::join_ranks();
  auto in = make_inputs();
  const std::int64_t begin = rank() == 0 ? 0 : SPLIT;
  const std::int64_t len = rank() == 0 ? SPLIT : 5 - SPLIT;
  auto out = step(in.x.narrow(0, begin, len), in.probe.narrow(0, begin, len));
  torch::save(out, (test::rank_dir() / ("rank" + std::to_string(rank()) + ".pt")).string());
  destroy_process_group();
}

TEST(SyncBatchNorm, EqualsBatchNormOverTheWholeBatch) {
  if (test::running_as_rank()) GTEST_SKIP();
  auto dir = test::fresh_test_dir("engine_distributed_batchnorm");
  auto result = test::run_ranks("Ranks.SynchronisedStep", 2, dir);
  ASSERT_EQ(result.exit_code, 0) << result.message;
  std::vector<at::Tensor> r0, r1;
  torch::load(r0, (dir / "rank0.pt").string());
  torch::load(r1, (dir / "rank1.pt").string());

  auto in = make_inputs();
  auto ref = step(in.x, in.probe);  // one process: plain batch norm of all five
  const auto close = [](const at::Tensor& a, const at::Tensor& b) {
    return at::allclose(a, b, 1e-4, 1e-5);
  };
  EXPECT_TRUE(close(r0[0], ref[0].narrow(0, 0, SPLIT)));
  EXPECT_TRUE(close(r1[0], ref[0].narrow(0, SPLIT, 5 - SPLIT)));
  EXPECT_TRUE(close(r0[1], ref[1].narrow(0, 0, SPLIT)));
  EXPECT_TRUE(close(r1[1], ref[1].narrow(0, SPLIT, 5 - SPLIT)));
  for (std::size_t k = 2; k < ref.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(close(r0[k], ref[k])) << r0[k] << ref[k];
    EXPECT_TRUE(r0[k].equal(r1[k]));
  }
}

TEST(SyncBatchNorm, IsPlainWithoutAProcessGroup) {
  auto in = make_inputs();
  auto bn = make_layer();
  bn->train();
  at::Tensor y = bn->forward(in.x);
  at::Tensor plain = at::batch_norm(in.x, bn->weight, bn->bias, at::Tensor(), at::Tensor(), true,
                                    0.3, 1e-5, false);
  EXPECT_TRUE(at::allclose(y, plain, 1e-5, 1e-5));
}

}  // namespace
}  // namespace nemrak::engine
