#pragma once

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <mutex>

#include "common/asio.h"
#include "common/error.h"

namespace relay::upstream {

// What a hop in progress does when the call is cancelled: end its transfer. Runs on the thread
// that emits the cancellation, so it only hands the work to the hop's own strand.
class CancelHook {
 public:
  virtual void Cancel() = 0;

 protected:
  ~CancelHook() = default;
};

// One upstream call as a whole: the caller's cancellation, which it holds from the first hop to
// the last (redirects and refused-stream retries included), and the call's deadline. A
// cancellation is sticky: once emitted, every later hop or retry ends at once with "context
// canceled", even when it came while no hop was running.
class CallContext {
 public:
  // `timeout` > 0 bounds the whole call from now.
  CallContext(asio::cancellation_slot slot, std::chrono::milliseconds timeout);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  // Before each hop and retry: "context canceled", "context deadline exceeded", or fine.
  Status Check() const;
  bool canceled() const { return canceled_.load(std::memory_order_acquire); }
  // What is left of the timeout for the next hop (at least 1 ms); zero when the call has none.
  std::chrono::milliseconds Remaining() const;

  // The hop in progress. Attach refuses (false) once the call is cancelled; a hook attached when
  // the cancellation comes is run once. At most one hook at a time.
  bool Attach(CancelHook& hook);
  void Detach(CancelHook& hook);

 private:
  void OnCancel();

  asio::cancellation_slot slot_;
  std::atomic<bool> canceled_{false};
  bool has_deadline_;
  std::chrono::steady_clock::time_point deadline_;
  std::mutex mutex_;  // the hook against a cancellation emitted from another thread
  CancelHook* hook_ = nullptr;
};

// Attaches a hook for one scope.
class AttachedHook {
 public:
  AttachedHook(CallContext& context, CancelHook& hook)
      : context_(context), hook_(hook), attached_(context.Attach(hook)) {}
  ~AttachedHook() {
    if (attached_) context_.Detach(hook_);
  }
  AttachedHook(const AttachedHook&) = delete;
  AttachedHook& operator=(const AttachedHook&) = delete;
  // False when the call was cancelled before the hop began.
  bool attached() const { return attached_; }

 private:
  CallContext& context_;
  CancelHook& hook_;
  bool attached_;
};

}  // namespace relay::upstream
