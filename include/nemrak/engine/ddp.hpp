#pragma once
// Data parallelism over the training process group: every process holds the
// same model, runs it on its own share of the batch, and ends each
// synchronising backward pass with the gradients averaged over all processes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <torch/nn/module.h>

#include "nemrak/models/model.hpp"

namespace nemrak::engine {

struct DdpOptions {
  // Gradients travel in buckets of at most this many bytes, one all-reduce each.
  std::int64_t bucket_bytes = 25 * 1024 * 1024;
  // Fully qualified names of parameters and buffers left out of the gradient
  // reduction and the buffer broadcasts (the model's ignore list).
  std::vector<std::string> ignore;
};

// Wraps `module` (which keeps its own names: state-dict keys carry no prefix).
// At construction every parameter and buffer, ignored ones included, takes rank
// 0's values. Then, at the end of every backward pass that reaches the module's
// parameters outside `no_sync()`:
// - each parameter that has a gradient on some process gets the mean over all
//   processes (a process without one contributes zeros); a parameter without a
//   gradient on every process keeps none;
// - the buffers take rank 0's values (all but the ignored ones).
// Every process must run these backward passes alike: each is a collective.
// Needs an active process group (engine::init_process_group).
class DistributedDataParallel {
 public:
  explicit DistributedDataParallel(std::shared_ptr<torch::nn::Module> module,
                                   DdpOptions options = {});
  ~DistributedDataParallel();
  DistributedDataParallel(const DistributedDataParallel&) = delete;
  DistributedDataParallel& operator=(const DistributedDataParallel&) = delete;

  const std::shared_ptr<torch::nn::Module>& module() const { return module_; }

  // While alive, backward passes only accumulate local gradients (all
  // micro-batches of an accumulation window but the last).
  class NoSync {
   public:
    explicit NoSync(DistributedDataParallel& ddp);
    ~NoSync();
    NoSync(const NoSync&) = delete;
    NoSync& operator=(const NoSync&) = delete;

   private:
    DistributedDataParallel& ddp_;
    bool previous_;
  };
  [[nodiscard]] NoSync no_sync() { return NoSync(*this); }

  // Bytes of each gradient bucket, in the order they are reduced.
  std::vector<std::int64_t> bucket_bytes() const;

  struct State;

 private:
  std::shared_ptr<torch::nn::Module> module_;
  std::shared_ptr<State> state_;
  std::vector<std::pair<at::Tensor, unsigned>> hooks_;
};

// The training forward pass of a data-parallel run: runs `core` (train() and
// eval() reach it too) with its parameters reduced by the wrapper. It registers
// nothing of its own, so `core` keeps its names; checkpoints, the EMA model and
// the optimiser use `core` itself.
class DataParallelNet : public models::MultiTaskNet {
 public:
  DataParallelNet(std::shared_ptr<models::MultiTaskNet> core, DdpOptions options = {});

  models::RawOutputs forward(const at::Tensor& img) override { return core_->forward(img); }
  void train(bool on = true) override;

  const std::shared_ptr<models::MultiTaskNet>& core() const { return core_; }
  DistributedDataParallel& ddp() { return ddp_; }

 private:
  std::shared_ptr<models::MultiTaskNet> core_;
  DistributedDataParallel ddp_;
};

}  // namespace nemrak::engine
