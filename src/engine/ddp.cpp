/*
 * Wraps a module for data-parallel training over the active process group. The constructor
 * broadcasts every distinct parameter and buffer from rank 0, then groups the trainable,
 * non-ignored parameters into single-dtype buckets of at most bucket_bytes, counted from the
 * last-registered one. It hooks each of them. The first hooked gradient of a backward pass with
 * sync on queues one end-of-pass callback, which all-reduces and averages the gradients bucket by
 * bucket and then rebroadcasts the buffers. NoSync turns sync off for a scope, for example to
 * accumulate gradients locally.
 */
#include "nemrak/engine/ddp.hpp"

#include <atomic>
#include <map>
#include <set>
#include <unordered_set>

#include <ATen/ATen.h>
#include <torch/csrc/autograd/engine.h>

#include "nemrak/engine/distributed.hpp"
#include "nemrak/models/sync_group.hpp"
#include "nemrak/utils/check.hpp"

namespace nemrak::engine {

struct DistributedDataParallel::State {
  c10::intrusive_ptr<c10d::ProcessGroup> group;
  std::vector<at::Tensor> params;                 // reduced parameters
  std::vector<std::vector<std::size_t>> buckets;  // indices into params
  std::vector<at::Tensor> buffers;                // broadcast after each reduction
  // sync is switched off by NoSync. queued makes the first hook of a pass queue the only reduction
  // callback.
  std::atomic<bool> sync{true};
  std::atomic<bool> queued{false};

  // Any failure of a collective becomes an OSError naming the step and this rank's place in the
  // group.
  void wait(c10::intrusive_ptr<c10d::Work> work, const char* what) const {
    try {
      work->wait();
    } catch (const std::exception& e) {
      utils::raise<OSError>("{} failed on rank {} of {}: {}", what, group->getRank(),
                            group->getSize(), e.what());
    }
  }

  void reduce_gradients();
};

namespace {

// Broadcasts `tensors` from rank 0, packed by dtype into few messages.
void broadcast_coalesced(const DistributedDataParallel::State& s,
                         const std::vector<at::Tensor>& tensors) {
  // Tensors of one dtype travel as one flat message: float32 tensors of 6 and 4 elements become 10
  // elements, copied back from [0, 6) and [6, 10). Empty tensors are skipped.
  at::NoGradGuard no_grad;
  std::map<at::ScalarType, std::vector<at::Tensor>> by_type;
  for (const auto& t : tensors) {
    if (t.numel() > 0) by_type[t.scalar_type()].push_back(t);
  }
  for (auto& [type, group] : by_type) {
    std::vector<at::Tensor> flat_parts;
    for (const auto& t : group) flat_parts.push_back(t.reshape({-1}));
    std::vector<at::Tensor> box{at::cat(flat_parts)};
    c10d::BroadcastOptions opts;
    opts.rootRank = 0;
    s.wait(s.group->broadcast(box, opts), "broadcast of the model state");
    std::int64_t offset = 0;
    for (auto& t : group) {
      t.copy_(box[0].narrow(0, offset, t.numel()).view_as(t));
      offset += t.numel();
    }
  }
}

}  // namespace

void DistributedDataParallel::State::reduce_gradients() {
  at::NoGradGuard no_grad;
  const auto world = static_cast<double>(group->getSize());
  // Which parameters have a gradient anywhere: one small message first.
  at::Tensor used = at::empty({static_cast<std::int64_t>(params.size())}, at::kInt);
  auto* flags = used.data_ptr<int>();
  for (std::size_t i = 0; i < params.size(); ++i) flags[i] = params[i].grad().defined() ? 1 : 0;
  {
    std::vector<at::Tensor> box{used};
    wait(group->allreduce(box), "gradient reduction");
  }
  for (const auto& bucket : buckets) {
    std::vector<std::size_t> members;
    std::vector<at::Tensor> parts;
    for (std::size_t i : bucket) {
      // No rank produced this gradient, so it is left out of the message on every rank alike.
      if (flags[i] == 0) continue;
      const at::Tensor& p = params[i];
      members.push_back(i);
      const at::Tensor g = p.grad();
      // A rank without this gradient sends zeros, so the average still divides by the full world
      // size.
      parts.push_back(g.defined() ? g.reshape({-1}) : at::zeros({p.numel()}, p.options()));
    }
    if (members.empty()) continue;
    std::vector<at::Tensor> box{at::cat(parts)};
    wait(group->allreduce(box), "gradient reduction");
    box[0].div_(world);
    std::int64_t offset = 0;
    for (std::size_t i : members) {
      at::Tensor p = params[i];
      at::Tensor mean = box[0].narrow(0, offset, p.numel()).view_as(p);
      offset += p.numel();
      if (p.grad().defined()) {
        p.mutable_grad().copy_(mean);
      } else {
        // The clone gives the new gradient its own storage instead of a view into the shared flat
        // buffer.
        p.mutable_grad() = mean.clone();
      }
    }
  }
  // Buffers such as running statistics follow rank 0 after every synchronised step.
  if (!buffers.empty()) broadcast_coalesced(*this, buffers);
}

DistributedDataParallel::DistributedDataParallel(std::shared_ptr<torch::nn::Module> module,
                                                 DdpOptions options)
    : module_(std::move(module)), state_(std::make_shared<State>()) {
  NEMRAK_CHECK(module_ != nullptr, ValueError, "DistributedDataParallel needs a module");
  NEMRAK_CHECK(options.bucket_bytes > 0, ValueError, "bucket_bytes must be positive, got {}",
               options.bucket_bytes);
  state_->group = models::sync_group();
  NEMRAK_CHECK(state_->group, ValueError,
               "DistributedDataParallel needs an active process group: call "
               "init_process_group first");
  const std::set<std::string> ignore(options.ignore.begin(), options.ignore.end());

  // Shared submodules list a tensor twice: keep its first name.
  std::unordered_set<const void*> seen;
  std::vector<at::Tensor> everything;
  for (const auto& item : module_->named_parameters(true)) {
    // Identity is the TensorImpl, so a tensor reached under two names is broadcast and reduced
    // once.
    if (!seen.insert(item.value().unsafeGetTensorImpl()).second) continue;
    everything.push_back(item.value());
    if (ignore.count(item.key()) == 0 && item.value().requires_grad()) {
      state_->params.push_back(item.value());
    }
  }
  for (const auto& item : module_->named_buffers(true)) {
    if (!seen.insert(item.value().unsafeGetTensorImpl()).second) continue;
    everything.push_back(item.value());
    if (ignore.count(item.key()) == 0) state_->buffers.push_back(item.value());
  }
  // Ignored tensors too: a head kept out of the reduction must still start
  // from the same weights on every process.
  broadcast_coalesced(*state_, everything);

  // Buckets in reverse registration order (roughly the order in which the
  // backward pass finishes gradients), one dtype per bucket.
  std::map<at::ScalarType, std::pair<std::vector<std::size_t>, std::int64_t>> open;
  // Counts k down from size - 1 to 0 without unsigned underflow.
  for (std::size_t k = state_->params.size(); k-- > 0;) {
    const at::Tensor& p = state_->params[k];
    NEMRAK_CHECK(!p.is_sparse(), ValueError, "sparse parameters are not supported");
    auto& [members, bytes] = open[p.scalar_type()];
    const std::int64_t size = p.numel() * static_cast<std::int64_t>(p.element_size());
    // A bucket closes only when non-empty, so a tensor larger than bucket_bytes gets a bucket of
    // its own. With a limit of 100, tensors of 60 and 60 bytes land in separate buckets.
    if (!members.empty() && bytes + size > options.bucket_bytes) {
      state_->buckets.push_back(std::move(members));
      members.clear();
      bytes = 0;
    }
    members.push_back(k);
    bytes += size;
  }
  // Leftover partial buckets follow the full ones, in dtype order.
  for (auto& [type, entry] : open) {
    if (!entry.first.empty()) state_->buckets.push_back(std::move(entry.first));
  }

  // The first gradient of a synchronising backward pass queues the reduction
  // for its end, when every gradient of the pass has been accumulated.
  std::weak_ptr<State> weak = state_;
  for (auto& p : state_->params) {
    unsigned pos = p.register_hook([weak](const at::Tensor& grad) {
      auto s = weak.lock();
      // exchange returns the old value, so only the first gradient of the pass queues the
      // callback.
      if (s && s->sync.load() && !s->queued.exchange(true)) {
        torch::autograd::Engine::get_default_engine().queue_callback([weak] {
          auto st = weak.lock();
          // The weak pointer lets a callback that runs after the wrapper is gone do nothing.
          if (!st) return;
          // Cleared before reducing so the next backward pass can queue its own reduction.
          st->queued = false;
          st->reduce_gradients();
        });
      }
      return grad;
    });
    hooks_.emplace_back(p, pos);
  }
}

DistributedDataParallel::~DistributedDataParallel() {
  // The hooks hold only weak pointers, but removing them stops them from firing for a dead
  // wrapper.
  for (auto& [p, pos] : hooks_) p.remove_hook(pos);
}

DistributedDataParallel::NoSync::NoSync(DistributedDataParallel& ddp)
    : ddp_(ddp), previous_(ddp.state_->sync.exchange(false)) {}

DistributedDataParallel::NoSync::~NoSync() { ddp_.state_->sync = previous_; }

std::vector<std::int64_t> DistributedDataParallel::bucket_bytes() const {
  std::vector<std::int64_t> out;
  for (const auto& bucket : state_->buckets) {
    std::int64_t bytes = 0;
    for (std::size_t i : bucket) {
      const auto& p = state_->params[i];
      bytes += p.numel() * static_cast<std::int64_t>(p.element_size());
    }
    out.push_back(bytes);
  }
  return out;
}

DataParallelNet::DataParallelNet(std::shared_ptr<models::MultiTaskNet> core, DdpOptions options)
    : core_(core), ddp_(core, std::move(options)) {
  // The wrapper starts in the core's training mode.
  torch::nn::Module::train(core_->is_training());
}

// Switches the core and the wrapper together so the two modes cannot drift apart.
void DataParallelNet::train(bool on) {
  core_->train(on);
  torch::nn::Module::train(on);
}

}  // namespace nemrak::engine
