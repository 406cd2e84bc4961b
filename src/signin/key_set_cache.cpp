/*
 * Holds the latest key set and renews it through coroutines that share one Flight at a time.
 * KeysFor and RetryUntilFetched register a Flight under mu_ and spawn RunFetch, which finds the
 * address with JwksUrl, downloads and parses the set, swaps it in, clears in_flight_ and completes
 * the Flight for those waiting. mu_ guards the mutable members and is never held across a
 * co_await. Background coroutines own a shared_ptr to the cache, while the transport is a plain
 * reference and must outlive them.
 */
#include "signin/key_set_cache.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "signin/fetch.h"
#include "signin/texts.h"

namespace relay::signin {

std::shared_ptr<KeySetCache> KeySetCache::Create(upstream::Transport& transport,
                                                 const log::Logger& logger, KeySource source,
                                                 KeySetTiming timing, SteadyNow now) {
  // The constructor is private, so make_shared cannot call it. A shared_ptr must own the object
  // before shared_from_this() is used in KeysFor and Start.
  return std::shared_ptr<KeySetCache>(
      new KeySetCache(transport, logger, std::move(source), timing, std::move(now)));
}

// `source` is moved from here, so jwks_url_ copies from the member source_, which works because
// the class declares source_ first.
KeySetCache::KeySetCache(upstream::Transport& transport, const log::Logger& logger,
                         KeySource source, KeySetTiming timing, SteadyNow now)
    : transport_(transport),
      logger_(logger),
      source_(std::move(source)),
      timing_(timing),
      now_(std::move(now)),
      jwks_url_(source_.jwks_url) {}

// The set is const and shared, so a caller can go on using the one it got after a fetch has
// swapped in another.
std::shared_ptr<const KeySet> KeySetCache::Current() const {
  std::lock_guard lock(mu_);
  return keys_;
}

std::shared_ptr<KeySetCache::Flight> KeySetCache::BeginFetchLocked(
    std::chrono::steady_clock::time_point now) {
  if (in_flight_) return nullptr;
  // Counted from the start of the last attempt, failed ones included, so tokens with unknown key
  // names cannot cause a stream of fetches. With 30 seconds, a fetch at 0 blocks one at 29 and
  // allows one at 30.
  if (last_fetch_ && now - *last_fetch_ < timing_.refetch_interval) return nullptr;
  last_fetch_ = now;
  in_flight_ = std::make_shared<Flight>();
  return in_flight_;
}

asio::awaitable<std::shared_ptr<const KeySet>> KeySetCache::KeysFor(std::string kid) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Flight> wait_for;  // the fetch to wait for, when the keys held lack `kid`
  std::shared_ptr<Flight> started;   // the fetch this call starts
  std::shared_ptr<const KeySet> held;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    held = keys_;
    if (keys_ && keys_->Find(kid) != nullptr) {
      // Past its max-age the set is fetched again, and this request goes on with it meanwhile.
      if (now >= fresh_until_) started = BeginFetchLocked(now);
    } else if (in_flight_) {
      wait_for = in_flight_;
    } else {
      started = BeginFetchLocked(now);
      wait_for = started;
    }
  }
  // Spawned rather than awaited (and outside the lock, as the spawn may run it at once), so
  // that a request that goes away leaves the fetch running for the others.
  if (started) asio::co_spawn(executor, RunFetch(shared_from_this(), started), asio::detached);
  // Either the held set has the key, or the refetch interval forbids a fetch; in the second case
  // the set returned lacks `kid` or is null.
  if (!wait_for) co_return held;
  // The outcome is not needed: after a failure Current() still gives the earlier set, if there was
  // one.
  co_await wait_for->Wait();
  co_return Current();
}

void KeySetCache::Start(asio::any_io_executor executor) {
  asio::co_spawn(executor, RetryUntilFetched(shared_from_this()), asio::detached);
}

asio::awaitable<void> KeySetCache::RetryUntilFetched(std::shared_ptr<KeySetCache> self) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto delay = self->timing_.first_retry;
  for (;;) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lock(self->mu_);
      // A fetch begun by KeysFor may have brought the keys in the meantime, which ends the
      // retries. One still running is joined below instead of starting a second.
      if (self->keys_) co_return;
      flight = self->in_flight_;
      if (!flight) {
        // The retries keep their own pace, whatever the refetch interval says.
        self->last_fetch_ = self->now_();
        self->in_flight_ = std::make_shared<Flight>();
        flight = self->in_flight_;
        leader = true;
      }
    }
    if (leader) asio::co_spawn(timer.get_executor(), RunFetch(self, flight), asio::detached);
    if (co_await flight->Wait()) co_return;
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
    // With the default timing the waits are 1, 2, 4, 8 and 16 seconds, then 30 each time, as 32 is
    // cut to the refetch interval.
    delay = std::min<std::chrono::milliseconds>(delay * 2, self->timing_.refetch_interval);
  }
}

asio::awaitable<Result<std::string>> KeySetCache::JwksUrl() {
  {
    std::lock_guard lock(mu_);
    if (!jwks_url_.empty()) co_return jwks_url_;
  }
  Result<upstream::Response> reply =
      co_await FetchDocument(transport_, source_.discovery_url, timing_.fetch_timeout);
  if (!reply.ok()) co_return reply.error();
  const nlohmann::json doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (!doc.is_object() || !doc.contains("jwks_uri") || !doc["jwks_uri"].is_string() ||
      doc["jwks_uri"].get_ref<const std::string&>().empty()) {
    co_return Error(std::string(texts::kNotADiscoveryDocument));
  }
  std::string url = doc["jwks_uri"].get<std::string>();
  std::lock_guard lock(mu_);
  // Kept for the life of the cache, so discovery is not repeated, not even after a key set fetch
  // from this address fails.
  jwks_url_ = url;
  co_return url;
}

asio::awaitable<void> KeySetCache::RunFetch(std::shared_ptr<KeySetCache> self,
                                            std::shared_ptr<Flight> flight) {
  // Used for logging: it names the document being fetched, so a failed discovery is reported under
  // the discovery address.
  std::string url =
      self->source_.jwks_url.empty() ? self->source_.discovery_url : self->source_.jwks_url;
  std::optional<Error> failure;
  // Exceptions become a failure because the end of this function must still run. Otherwise
  // in_flight_ would stay set, blocking later fetches, and the waiters would never be released.
  try {
    Result<std::string> jwks_url = co_await self->JwksUrl();
    if (!jwks_url.ok()) {
      failure = jwks_url.error();
    } else {
      url = *jwks_url;
      Result<upstream::Response> reply =
          co_await FetchDocument(self->transport_, url, self->timing_.fetch_timeout);
      if (!reply.ok()) {
        failure = reply.error();
      } else if (Result<KeySet> set = ParseKeySet(reply->body); !set.ok()) {
        failure = set.error();
      } else {
        // With the default limits, a reply without max-age is kept 300 seconds, 3600 stays as it
        // is, and 604800 is cut to 86400.
        const std::chrono::seconds max_age = std::clamp(
            std::chrono::seconds(MaxAge(reply->headers.Get("Cache-Control")).value_or(0)),
            self->timing_.min_max_age, self->timing_.max_max_age);
        // Counted now, as the set is moved away below.
        const auto count = static_cast<int64_t>(set->keys.size());
        {
          std::lock_guard lock(self->mu_);
          self->keys_ = std::make_shared<const KeySet>(std::move(set).value());
          self->fresh_until_ = self->now_() + max_age;
        }
        self->logger_.Info(texts::kLogKeySetFetched,
                           {log::Text(texts::kKeyUrl, url), log::Int(texts::kKeyKeys, count),
                            log::Int(texts::kKeyMaxAge, max_age.count())});
      }
    }
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }
  if (failure) {
    self->logger_.Warn(texts::kLogKeySetFetchFailed,
                       {log::Text(texts::kKeyUrl, url), log::Err(*failure)});
  }
  {
    // in_flight_ is cleared before the flight completes, so that a waiter asking again does not
    // join a finished fetch. The lock ends before Complete, as waiters in KeysFor go on to take
    // mu_ in Current().
    std::lock_guard lock(self->mu_);
    if (self->in_flight_ == flight) self->in_flight_.reset();
  }
  flight->Complete(!failure.has_value());
}

}  // namespace relay::signin
