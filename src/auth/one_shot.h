#pragma once

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/asio.h"

namespace relay::auth {

// A value that is set once and awaited by any number of coroutines on any executors. Waiting
// suspends the coroutine without holding a thread; each waiter is resumed on its own executor.
// The first Complete wins; later ones are ignored.
template <typename T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Returns false when a value was already set.
  bool Complete(T value) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_.emplace(std::move(value));
      waiters.swap(waiters_);
    }
    // value_ never changes once set, so it may be read without the lock from here on.
    for (auto& waiter : waiters) Resume(std::move(waiter), *value_);
    return true;
  }

  // The caller keeps the OneShot alive until the wait returns.
  asio::awaitable<T> Wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
        [this](auto handler) { Start(std::move(handler)); }, asio::use_awaitable);
  }

 private:
  struct Waiter {
    asio::any_completion_handler<void(T)> handler;
    // Keeps the waiter's execution context from running out of work while it is suspended.
    asio::any_completion_executor work;
  };

  template <typename Handler>
  void Start(Handler handler) {
    // Never run inline: the waiter resumes from a fresh stack on its own executor, not inside
    // the Complete call of another coroutine.
    asio::any_completion_executor work = asio::prefer(
        asio::require(asio::get_associated_executor(handler), asio::execution::blocking.never),
        asio::execution::outstanding_work.tracked);
    std::unique_lock lock(mu_);
    if (value_) {
      lock.unlock();
      Resume(Waiter{std::move(handler), std::move(work)}, *value_);
      return;
    }
    waiters_.push_back(Waiter{std::move(handler), std::move(work)});
  }

  static void Resume(Waiter waiter, const T& value) {
    // The queued function itself keeps the waiter's context busy from here on, so the tracked
    // executor is released on this thread rather than handed across.
    asio::any_completion_executor ex = std::move(waiter.work);
    ex.execute([handler = std::move(waiter.handler), value]() mutable {
      std::move(handler)(std::move(value));
    });
  }

  std::mutex mu_;
  std::optional<T> value_;
  std::vector<Waiter> waiters_;
};

}  // namespace relay::auth
