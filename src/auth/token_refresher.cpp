#include "auth/token_refresher.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <random>
#include <utility>

namespace relay::auth {

using std::chrono::milliseconds;

std::chrono::milliseconds RefreshDelay(std::chrono::system_clock::time_point now,
                                       std::chrono::system_clock::time_point expiry,
                                       const RefreshPolicy& policy, double random) {
  random = std::clamp(random, 0.0, 1.0);
  const auto fresh_for = std::chrono::duration_cast<milliseconds>(expiry - kExpiryMargin - now);
  if (fresh_for <= milliseconds::zero()) return milliseconds::zero();
  const auto jitter = milliseconds(static_cast<int64_t>(random * policy.jitter.count()));
  const auto ahead = std::chrono::duration_cast<milliseconds>(expiry - now) - policy.lead - jitter;
  const milliseconds half = fresh_for / 2;
  if (ahead >= half) return ahead;
  // Too short-lived for the lead: in the second fifth of the first half, at random.
  return half - milliseconds(static_cast<int64_t>(random * static_cast<double>(half.count()) / 5));
}

std::chrono::milliseconds RetryDelay(int failures, const RefreshPolicy& policy) {
  milliseconds wait = policy.first_retry;
  for (int i = 1; i < failures && wait < policy.max_retry; ++i) wait *= 2;
  return std::min(wait, policy.max_retry);
}

// Everything below `strand` is touched only on it; `stopped` from any thread.
struct RefresherState {
  RefresherState(std::shared_ptr<TokenCache> c, asio::any_io_executor executor, RefreshPolicy p)
      : cache(std::move(c)), strand(asio::make_strand(executor)), timer(strand), policy(p) {}

  const std::shared_ptr<TokenCache> cache;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  const RefreshPolicy policy;
  std::atomic<bool> stopped{false};
  bool keep_trying = false;
  int failures = 0;
  std::mt19937_64 random{std::random_device{}()};
};

namespace {

using StatePtr = std::shared_ptr<RefresherState>;

asio::awaitable<void> RefreshOnce(std::shared_ptr<TokenCache> cache) {
  // The result reaches the refresher through the cache's listener.
  (void)co_await cache->Refresh();
}

// Arms the timer for a refresh `wait` from now, replacing the one armed before. The pending wait
// holds the state; a cancelled one lets it go.
void RefreshAfter(const StatePtr& state, milliseconds wait) {
  state->timer.expires_after(wait);
  state->timer.async_wait([state](const boost::system::error_code& ec) {
    if (ec || state->stopped.load()) return;
    asio::co_spawn(state->strand, RefreshOnce(state->cache), asio::detached);
  });
}

// What a token request that ended means for the next refresh. On the strand.
void TakeResult(const StatePtr& state, bool ok,
                std::optional<std::chrono::system_clock::time_point> expiry) {
  if (state->stopped.load()) return;
  if (ok) {
    state->failures = 0;
    // A token without expiry is kept for good: nothing to refresh.
    if (!expiry) {
      state->timer.cancel();
      return;
    }
    const double random = std::uniform_real_distribution<double>(0.0, 1.0)(state->random);
    const milliseconds wait = RefreshDelay(state->cache->clock()(), *expiry, state->policy, random);
    // A token that is stale on arrival is asked for by each request, as without refresher;
    // refreshing it at once would only ask the token service again and again.
    if (wait == milliseconds::zero()) {
      state->timer.cancel();
      return;
    }
    RefreshAfter(state, wait);
    return;
  }
  if (state->keep_trying || state->cache->State().fresh) {
    RefreshAfter(state, RetryDelay(++state->failures, state->policy));
    return;
  }
  // No fresh token and no reason to insist: the next request asks, as without refresher.
  state->failures = 0;
  state->timer.cancel();
}

}  // namespace

TokenRefresher::TokenRefresher(std::shared_ptr<TokenCache> cache, asio::any_io_executor executor,
                               RefreshPolicy policy)
    : state_(std::make_shared<RefresherState>(std::move(cache), std::move(executor), policy)) {
  std::weak_ptr<RefresherState> weak = state_;
  state_->cache->AddListener([weak](const Result<Token>& result) {
    const StatePtr state = weak.lock();
    if (!state || state->stopped.load()) return;
    std::optional<std::chrono::system_clock::time_point> expiry;
    if (result.ok()) expiry = result.value().expiry;
    asio::post(state->strand, [state, ok = result.ok(), expiry] { TakeResult(state, ok, expiry); });
  });
}

TokenRefresher::~TokenRefresher() { Stop(); }  // NOLINT(bugprone-exception-escape): see header

void TokenRefresher::Start(bool fetch_now) {
  asio::post(state_->strand, [state = state_, fetch_now] {
    if (state->stopped.load()) return;
    state->keep_trying = fetch_now;
    if (fetch_now) asio::co_spawn(state->strand, RefreshOnce(state->cache), asio::detached);
  });
}

void TokenRefresher::Stop() {
  if (state_->stopped.exchange(true)) return;
  // The timer belongs to the strand; when the executor no longer runs, its wait is dropped
  // with the rest of the queued work.
  asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

}  // namespace relay::auth
