/*
 * Carries one call's cancellation and deadline across its hops: a cancellation sets a sticky flag
 * and runs the attached hook, under the mutex that Attach and Detach also take.
 */
#include "upstream/call_context.h"

#include "upstream/call_errors.h"

namespace relay::upstream {

CallContext::CallContext(asio::cancellation_slot slot, std::chrono::milliseconds timeout)
    : slot_(slot),
      has_deadline_(timeout.count() > 0),
      deadline_(std::chrono::steady_clock::now() + timeout) {
  if (slot_.is_connected()) {
    slot_.assign([this](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) OnCancel();
    });
  }
}

CallContext::~CallContext() {
  if (slot_.is_connected()) slot_.clear();
}

void CallContext::OnCancel() {
  std::lock_guard lock(mutex_);
  canceled_.store(true, std::memory_order_release);
  // Runs with the mutex held, so a Detach on another thread waits until it returns; a hook that
  // called Attach or Detach from here would deadlock.
  if (hook_ != nullptr) hook_->Cancel();
}

Status CallContext::Check() const {
  if (canceled()) return CanceledError();
  if (has_deadline_ && std::chrono::steady_clock::now() >= deadline_) {
    return DeadlineExceededError();
  }
  return {};
}

std::chrono::milliseconds CallContext::Remaining() const {
  if (!has_deadline_) return std::chrono::milliseconds(0);
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  // An expired deadline still gives 1 ms, since zero means no deadline.
  return std::max(left, std::chrono::milliseconds(1));
}

bool CallContext::Attach(CancelHook& hook) {
  std::lock_guard lock(mutex_);
  if (canceled()) return false;
  hook_ = &hook;
  return true;
}

void CallContext::Detach(CancelHook& hook) {
  std::lock_guard lock(mutex_);
  if (hook_ == &hook) hook_ = nullptr;
}

}  // namespace relay::upstream
