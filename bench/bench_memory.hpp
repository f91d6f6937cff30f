#pragma once
// Peak tensor memory of a benchmark: tracker() installs a counting CPU
// allocator once; reset_peak() before the measured work, peak() after it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>

namespace nemrak::bench {

// Counts the bytes that tensors hold, delegating the memory itself to the
// default CPU allocator. Every block's context is its data pointer, as
// libtorch's raw interface (raw_allocate / raw_deallocate, used by some
// convolution kernels for scratch memory) requires.
class TrackingAllocator final : public c10::Allocator {
 public:
  explicit TrackingAllocator(c10::Allocator* base) : base_(base) { self_ = this; }

  c10::DataPtr allocate(std::size_t n) const override {
    c10::DataPtr inner = base_->allocate(n);
    void* data = inner.get();
    const c10::Device device = inner.device();
    if (data == nullptr) return {nullptr, nullptr, &release, device};  // empty: nothing to count
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      blocks_.emplace(data, Block{std::move(inner), n});
    }
    const std::int64_t now = current_ += static_cast<std::int64_t>(n);
    std::int64_t seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    return {data, data, &release, device};
  }

  c10::DeleterFnPtr raw_deleter() const override { return &release; }

  void reset_peak() const { peak_ = current_.load(); }
  std::int64_t current() const { return current_; }
  std::int64_t peak() const { return peak_; }

 private:
  struct Block {
    c10::DataPtr inner;
    std::size_t n;
  };

  static void release(void* data) {
    if (data == nullptr) return;
    Block block;
    {
      const std::lock_guard<std::mutex> lock(self_->mutex_);
      auto it = self_->blocks_.find(data);
      block = std::move(it->second);
      self_->blocks_.erase(it);
    }
    self_->current_ -= static_cast<std::int64_t>(block.n);
  }  // block.inner frees the memory

  static inline TrackingAllocator* self_ = nullptr;
  c10::Allocator* base_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<void*, Block> blocks_;
  mutable std::atomic<std::int64_t> current_{0}, peak_{0};
};

inline TrackingAllocator& tracker() {
  static TrackingAllocator* t = [] {
    auto* a = new TrackingAllocator(c10::GetDefaultCPUAllocator());
    c10::SetCPUAllocator(a, /*priority=*/100);
    return a;
  }();
  return *t;
}

}  // namespace nemrak::bench
