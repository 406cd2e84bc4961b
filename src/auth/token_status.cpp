/*
 * Takes a snapshot of the token cache for reporting, under its mutex so that the fields agree with
 * one another.
 */
#include "auth/token_status.h"

#include <chrono>
#include <mutex>

#include "auth/token_cache.h"

namespace relay::auth {

TokenStatus TokenCache::Status() {
  // One clock reading serves both `fresh` and `seconds_left`.
  const auto now = now_();
  std::lock_guard lock(mu_);
  TokenStatus status;
  status.held = token_.has_value();
  status.fresh = token_ && TokenIsFresh(*token_, now);
  status.last_failed = last_failed_;
  status.fetches = fetches_;
  status.failures = failures_;
  if (token_ && token_->expiry) {
    status.seconds_left = std::chrono::duration<double>(*token_->expiry - now).count();
  }
  return status;
}

}  // namespace relay::auth
