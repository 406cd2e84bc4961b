/*
 * Lends out string buffers and takes them back under one mutex, the last returned going out first.
 */
#include "logger/buffer_pool.h"

namespace relay::log {

BufferPool::Lease BufferPool::Acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::string buffer = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(buffer));
    }
  }
  // Allocates after the lock is released, so an empty pool does not make other threads wait for
  // the allocation.
  std::string buffer;
  buffer.reserve(kInitialCapacity);
  return Lease(*this, std::move(buffer));
}

void BufferPool::Release(std::string buffer) {
  if (buffer.capacity() > kMaxKeptCapacity) return;
  buffer.clear();
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(buffer));
}

size_t BufferPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace relay::log
