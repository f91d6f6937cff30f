#pragma once
// Peak tensor memory of a benchmark: tracker() installs a counting CPU
// allocator once; reset_peak() before the measured work, peak() after it.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>

namespace nemrak::bench {

// Counts the bytes that tensors hold, delegating the memory itself to the
// default CPU allocator.
class TrackingAllocator final : public c10::Allocator {
 public:
  explicit TrackingAllocator(c10::Allocator* base) : base_(base) {}

  c10::DataPtr allocate(std::size_t n) const override {
    auto* block = new Block{base_->allocate(n), n, this};
    const std::int64_t now = current_ += static_cast<std::int64_t>(n);
    std::int64_t seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    return {block->inner.get(), block, &release, block->inner.device()};
  }

  void reset_peak() const { peak_ = current_.load(); }
  std::int64_t current() const { return current_; }
  std::int64_t peak() const { return peak_; }

 private:
  struct Block {
    c10::DataPtr inner;
    std::size_t n;
    const TrackingAllocator* owner;
  };
  static void release(void* ctx) {
    auto* block = static_cast<Block*>(ctx);
    block->owner->current_ -= static_cast<std::int64_t>(block->n);
    delete block;
  }

  c10::Allocator* base_;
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
