#pragma once

#include <chrono>
#include <memory>

#include "auth/token_cache.h"
#include "common/asio.h"

namespace relay::auth {

struct RefresherState;  // token_refresher.cpp

// When the refresher acts.
struct RefreshPolicy {
  // A token is replaced at the latest this long before it expires, and up to `jitter` earlier,
  // chosen at random, so that instances started together do not ask together.
  std::chrono::milliseconds lead = std::chrono::minutes(5);
  std::chrono::milliseconds jitter = std::chrono::minutes(1);
  // After a failed refresh: the first wait, doubled after each further failure up to `max_retry`.
  std::chrono::milliseconds first_retry = std::chrono::seconds(1);
  std::chrono::milliseconds max_retry = std::chrono::minutes(1);
};

// How long after `now` a token expiring at `expiry` is refreshed, `random` (0 to 1) choosing
// the jitter: `lead` plus jitter before the expiry; for a token too short-lived for that, at
// about half of the time it stays fresh (TokenIsFresh). Zero when it is no longer fresh.
std::chrono::milliseconds RefreshDelay(std::chrono::system_clock::time_point now,
                                       std::chrono::system_clock::time_point expiry,
                                       const RefreshPolicy& policy, double random);

// The wait before retry number `failures` (1 for the first).
std::chrono::milliseconds RetryDelay(int failures, const RefreshPolicy& policy);

// Keeps the cache's token fresh in the background: each token obtained (by a request or by the
// refresher itself) arms a timer for its refresh; a failed refresh is retried with back-off
// while the token held is still fresh, and, when asked to keep trying, also when none is. The
// timer and the refresh run on `executor`; no thread ever waits for them. Stop (or the
// destructor) ends it from any thread; a refresh in flight then ends on its own, holding the
// cache.
class TokenRefresher {
 public:
  TokenRefresher(std::shared_ptr<TokenCache> cache, asio::any_io_executor executor,
                 RefreshPolicy policy = {});
  // Stops. Only std::bad_alloc can leave it (posting the timer's cancellation); out of memory
  // ends the process, as it would anywhere else.
  ~TokenRefresher();  // NOLINT(bugprone-exception-escape)
  TokenRefresher(const TokenRefresher&) = delete;
  TokenRefresher& operator=(const TokenRefresher&) = delete;

  // `fetch_now`: ask for a token at once (and keep retrying while none is held) rather than
  // wait for the first request to obtain one.
  void Start(bool fetch_now);
  void Stop();

 private:
  std::shared_ptr<RefresherState> state_;
};

}  // namespace relay::auth
