/*
 * Lends out routing states and takes them back through the lease's deleter. Acquire reuses an idle
 * state or allocates one, and Release resets it before offering it again. Allocation and reset run
 * outside the lock.
 */
#include "server/routing_state.h"

namespace relay::server {

void RoutingStatePool::Return::operator()(RoutingState* state) const {
  if (pool_ != nullptr) {
    pool_->Release(state);
  } else {
    std::default_delete<RoutingState>()(state);
  }
}

RoutingStatePool::Lease RoutingStatePool::Acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      RoutingState* state = idle_.back().release();
      idle_.pop_back();
      return Lease(state, Return(this));
    }
  }
  return Lease(std::make_unique<RoutingState>().release(), Return(this));
}

void RoutingStatePool::Release(RoutingState* state) {
  std::unique_ptr<RoutingState> owned(state);
  // Cleared here rather than on acquisition, so that an idle state holds no request's data.
  owned->Reset();
  std::lock_guard lock(mutex_);
  // On a full pool `owned` keeps the state and frees it after the lock is released.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(owned));
}

size_t RoutingStatePool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace relay::server
