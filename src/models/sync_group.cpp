/*
 * Holds one process-wide ProcessGroup handle, which stays empty until set_sync_group() stores one.
 * A mutex guards every read and write, and each reader gets its own reference-counted handle.
 */
#include "nemrak/models/sync_group.hpp"

#include <mutex>

namespace nemrak::models {

namespace {

std::mutex& group_mutex() {
  static std::mutex m;
  return m;
}

c10::intrusive_ptr<c10d::ProcessGroup>& group_slot() {
  static c10::intrusive_ptr<c10d::ProcessGroup> group;
  return group;
}

}  // namespace

c10::intrusive_ptr<c10d::ProcessGroup> sync_group() {
  std::lock_guard lock(group_mutex());
  return group_slot();
}

void set_sync_group(c10::intrusive_ptr<c10d::ProcessGroup> group) {
  std::lock_guard lock(group_mutex());
  group_slot() = std::move(group);
}

}  // namespace nemrak::models
