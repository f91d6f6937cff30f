#include "nemrak/engine/ddp.hpp"

#include <gtest/gtest.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/modules/linear.h>
#include <torch/serialize.h>

#include <ATen/ATen.h>

#include "expect_error.hpp"
#include "nemrak/engine/distributed.hpp"
#include "nemrak/models/batchnorm.hpp"
#include "output_dir.hpp"
#include "ranks.hpp"

namespace nemrak::engine {
namespace {

// conv -> synchronised batch norm -> pooled -> linear, plus three parameters
// that take part unevenly: `sometimes` only on rank 0, `unused` nowhere, and
// `refine`, kept out of the reduction like the model's refine head.
struct DdpNetImpl : torch::nn::Module {
  DdpNetImpl() {
    conv = register_module("conv", torch::nn::Conv2d(torch::nn::Conv2dOptions(2, 3, 3)));
    bn = register_module("bn", models::BatchNorm2d(3));
    bn->sync = true;
    fc = register_module("fc", torch::nn::Linear(3, 2));
    sometimes = register_module("sometimes", torch::nn::Linear(2, 1));
    unused = register_module("unused", torch::nn::Linear(2, 1));
    refine = register_module("refine", torch::nn::Linear(2, 1));
  }
  at::Tensor forward(const at::Tensor& x) {
    return fc->forward(bn->forward(conv->forward(x)).relu().mean({2, 3}));
  }
  torch::nn::Conv2d conv{nullptr};
  models::BatchNorm2d bn{nullptr};
  torch::nn::Linear fc{nullptr}, sometimes{nullptr}, unused{nullptr}, refine{nullptr};
};
TORCH_MODULE(DdpNet);

const std::vector<std::string> IGNORE{"refine.weight", "refine.bias"};

// Two micro-batches of two images per process: micro-batch m of rank r is
// images 4m + 2r .. 4m + 2r + 1.
at::Tensor images() {
  auto gen = at::make_generator<at::CPUGeneratorImpl>(3);
  return at::randn({8, 2, 5, 5}, gen);
}

at::Tensor micro_loss(DdpNet& net, const at::Tensor& x) { return net->forward(x).square().mean(); }

std::vector<at::Tensor> state(DdpNet& net) {
  std::vector<at::Tensor> out;
  for (const auto& p : net->parameters()) out.push_back(p.detach().clone());
  for (const auto& b : net->buffers()) out.push_back(b.clone());
  return out;
}

std::vector<at::Tensor> grads(DdpNet& net) {
  std::vector<at::Tensor> out;
  for (const auto& p : net->parameters())
    out.push_back(p.grad().defined() ? p.grad() : at::Tensor());
  return out;
}

TEST(Ranks, AccumulationWindow) {
  NEMRAK_RANKS_ONLY();
  test::join_ranks();
  const auto r = rank();
  torch::manual_seed(100 + static_cast<std::uint64_t>(r));  // different weights per process
  DdpNet net;
  DdpOptions options;
  options.ignore = IGNORE;
  options.bucket_bytes = 64;  // several buckets
  DistributedDataParallel ddp(net.ptr(), options);
  EXPECT_GT(ddp.bucket_bytes().size(), 2u);
  std::vector<at::Tensor> start = state(net);

  at::Tensor x = images();
  const at::Tensor ones = at::ones({1, 2});
  {
    auto guard = ddp.no_sync();
    micro_loss(net, x.narrow(0, 2 * r, 2)).div(2).backward();
  }
  // The gradient before the synchronising pass is this process's own.
  at::Tensor local_fc = net->fc->weight.grad().clone();
  at::Tensor loss = micro_loss(net, x.narrow(0, 4 + 2 * r, 2)).div(2);
  if (r == 0) loss = loss + net->sometimes->forward(ones).sum();
  loss = loss + net->refine->forward(ones).sum() * static_cast<double>(r + 1);
  loss.backward();

  std::vector<at::Tensor> out = start;
  for (auto& g : grads(net)) out.push_back(g.defined() ? g : at::full({1}, -999.0));
  out.push_back(local_fc);
  torch::save(out, (test::rank_dir() / ("rank" + std::to_string(r) + ".pt")).string());
  destroy_process_group();
}

TEST(DistributedDataParallel, GradientsEqualTheWholeBatchGradient) {
  if (test::running_as_rank()) GTEST_SKIP();
  auto dir = test::fresh_test_dir("engine_ddp");
  auto result = test::run_ranks("Ranks.AccumulationWindow", 2, dir);
  ASSERT_EQ(result.exit_code, 0) << result.message;
  std::vector<at::Tensor> r0, r1;
  torch::load(r0, (dir / "rank0.pt").string());
  torch::load(r1, (dir / "rank1.pt").string());

  // One process, rank 0's starting weights, the micro-batches of both
  // processes concatenated; batch norm sees all four images of a micro-batch.
  torch::manual_seed(100);
  DdpNet net;
  const std::vector<at::Tensor> start = state(net);
  const std::size_t n_state = start.size();
  const std::size_t n_params = net->parameters().size();
  at::Tensor x = images();
  micro_loss(net, x.narrow(0, 0, 4)).backward();
  micro_loss(net, x.narrow(0, 4, 4)).backward();
  for (auto& p : net->parameters()) {
    if (p.grad().defined()) p.mutable_grad().div_(2);
  }
  const auto named = net->named_parameters();

  ASSERT_EQ(r0.size(), n_state + n_params + 1);
  for (std::size_t k = 0; k < n_state; ++k) {
    // Every parameter and buffer, the ignored refine head included, starts as rank 0's.
    EXPECT_TRUE(r0[k].equal(start[k])) << k;
    EXPECT_TRUE(r1[k].equal(start[k])) << k;
  }
  for (std::size_t k = 0; k < n_params; ++k) {
    const std::string name = named.keys()[k];
    SCOPED_TRACE(name);
    const at::Tensor& g0 = r0[n_state + k];
    const at::Tensor& g1 = r1[n_state + k];
    if (name.starts_with("unused.")) {
      EXPECT_TRUE(g0.equal(at::full({1}, -999.0)));  // no gradient anywhere: none
      EXPECT_TRUE(g1.equal(at::full({1}, -999.0)));
    } else if (name.starts_with("sometimes.")) {
      // Rank 0's gradient of ones, averaged with rank 1's missing one.
      EXPECT_TRUE(g0.equal(at::full_like(g0, 0.5)));
      EXPECT_TRUE(g1.equal(g0));
    } else if (name.starts_with("refine.")) {
      // Ignored: each process keeps its own.
      EXPECT_TRUE(g0.equal(at::full_like(g0, 1.0)));
      EXPECT_TRUE(g1.equal(at::full_like(g1, 2.0)));
    } else {
      EXPECT_TRUE(g0.equal(g1));
      EXPECT_TRUE(at::allclose(g0, named[name].grad(), 1e-4, 1e-6)) << g0 << named[name].grad();
    }
  }
  // The no_sync pass left the process's own gradient.
  EXPECT_FALSE(r0[n_state + n_params].equal(r1[n_state + n_params]));
}

TEST(DistributedDataParallel, NeedsAProcessGroup) {
  EXPECT_ERROR(DistributedDataParallel(DdpNet().ptr()), ValueError,
               "DistributedDataParallel needs an active process group: call init_process_group "
               "first");
}

}  // namespace
}  // namespace nemrak::engine
