#include "auth/token_refresher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/one_shot.h"
#include "support/fake_transport.h"

namespace relay::auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(RefreshDelay, AheadOfExpiryByTheLeadAndItsJitter) {
  const RefreshPolicy policy;  // 5 min lead, up to 1 min jitter
  const Clock::time_point now{std::chrono::hours(500000)};
  struct Case {
    const char* why;
    std::chrono::seconds expires_in;
    double random;
    std::chrono::milliseconds delay;
  } cases[] = {
      {"hour token, no jitter", 3600s, 0.0, 3300s},
      {"hour token, full jitter", 3600s, 1.0, 3240s},
      {"hour token, half jitter", 3600s, 0.5, 3270s},
      {"twenty minutes", 1200s, 0.0, 900s},
      // 10 s of margin leave 290 s fresh: half of that, less up to a fifth of the half.
      {"five minutes", 300s, 0.0, 145s},
      {"five minutes, full jitter", 300s, 1.0, 116s},
      {"twenty seconds", 20s, 0.0, 5s},
      {"eleven seconds", 11s, 0.0, 500ms},
      {"ten seconds: no longer fresh", 10s, 0.5, 0ms},
      {"already expired", -5s, 0.5, 0ms},
      {"random clamped", 3600s, 7.0, 3240s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefreshDelay(now, now + c.expires_in, policy, c.random), c.delay) << c.why;
  }
}

TEST(RetryDelay, DoublesUpToTheCap) {
  const RefreshPolicy policy;  // 1 s, doubling, at most 1 min
  EXPECT_EQ(RetryDelay(1, policy), 1s);
  EXPECT_EQ(RetryDelay(2, policy), 2s);
  EXPECT_EQ(RetryDelay(6, policy), 32s);
  EXPECT_EQ(RetryDelay(7, policy), 60s);
  EXPECT_EQ(RetryDelay(1000, policy), 60s);
}

// A token source whose answers the test scripts: "t<n>" for the n-th request, fresh for
// `fresh_for` beyond the cache's margin, or a failure; a held answer waits for `gate`, which
// the test owns (a request held there is owned by it: were the source to own it, the request,
// which holds the source, would never be freed).
class ScriptedSource final : public TokenSource {
 public:
  struct Step {
    bool fail = false;
    bool hold = false;
  };
  ScriptedSource(std::chrono::milliseconds fresh_for, OneShot<bool>& gate)
      : fresh_for_(fresh_for), gate_(gate) {}

  void Script(std::deque<Step> steps) {
    std::lock_guard lock(mu_);
    steps_ = std::move(steps);
  }
  int requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  asio::awaitable<Result<Token>> Fetch(FetchContext) override {
    Step step;
    int n = 0;
    {
      std::lock_guard lock(mu_);
      n = ++requests_;
      if (!steps_.empty()) {
        step = steps_.front();
        steps_.pop_front();
      }
    }
    if (step.hold) (void)co_await gate_.Wait();
    if (step.fail) co_return Error("token service unavailable");
    Token token;
    token.access_token = "t" + std::to_string(n);
    token.expiry = Clock::now() + kExpiryMargin + fresh_for_;
    co_return token;
  }

 private:
  const std::chrono::milliseconds fresh_for_;
  OneShot<bool>& gate_;
  mutable std::mutex mu_;
  std::deque<Step> steps_;
  int requests_ = 0;
};

// Runs `io` until `done` holds; false when it does not within a bound far beyond any delay the
// tests schedule.
bool RunUntil(asio::io_context& io, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(20ms);
  }
  return true;
}

asio::awaitable<void> GetInto(std::shared_ptr<TokenCache> cache,
                              std::shared_ptr<std::optional<Result<Token>>> slot) {
  slot->emplace(co_await cache->Get());
}

struct Fixture {
  explicit Fixture(std::chrono::milliseconds fresh_for, RefreshPolicy policy = Short())
      : source(std::make_shared<ScriptedSource>(fresh_for, gate)),
        cache(std::make_shared<TokenCache>(
            source, transport, [] { return Clock::now(); }, 5s)),
        refresher(cache, io.get_executor(), policy) {}

  static RefreshPolicy Short() {
    RefreshPolicy p;
    p.first_retry = 10ms;
    p.max_retry = 40ms;
    return p;
  }

  // Starts a Get; its result lands in the returned slot when it ends.
  std::shared_ptr<std::optional<Result<Token>>> StartGet() {
    auto slot = std::make_shared<std::optional<Result<Token>>>();
    asio::co_spawn(io, GetInto(cache, slot), asio::detached);
    return slot;
  }
  std::string GetToken() {
    auto slot = StartGet();
    if (!RunUntil(io, [&] { return slot->has_value(); })) return "<get did not end>";
    if (!(*slot)->ok()) return "<" + (*slot)->error().message() + ">";
    return (**slot)->access_token;
  }

  asio::io_context io;
  testing::FakeTransport transport;
  // Goes before the io_context: a request still held here is freed while its executor exists.
  OneShot<bool> gate;
  std::shared_ptr<ScriptedSource> source;
  std::shared_ptr<TokenCache> cache;
  TokenRefresher refresher;
};

TEST(TokenRefresher, ReplacesTheTokenWhileRequestsKeepTheOldOne) {
  Fixture f(1s);  // refreshed after about half a second
  f.source->Script({{}, {.hold = true}});
  f.refresher.Start(/*fetch_now=*/true);
  ASSERT_TRUE(RunUntil(f.io, [&] { return f.cache->State().fresh; }));
  EXPECT_EQ(f.source->requests(), 1);

  // The refresh is asked for by itself and then held by the token service: requests meanwhile
  // are answered from the cache at once (a request that waited would never end here).
  ASSERT_TRUE(RunUntil(f.io, [&] { return f.source->requests() == 2; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.GetToken(), "t1");
  EXPECT_EQ(f.source->requests(), 2);

  f.gate.Complete(true);
  ASSERT_TRUE(RunUntil(f.io, [&] { return f.GetToken() == "t2"; }));
  f.refresher.Stop();
}

TEST(TokenRefresher, LazyStartArmsAfterTheFirstRequestsToken) {
  Fixture f(1s);
  f.refresher.Start(/*fetch_now=*/false);
  f.io.poll();
  EXPECT_EQ(f.source->requests(), 0);
  EXPECT_EQ(f.GetToken(), "t1");
  ASSERT_TRUE(RunUntil(f.io, [&] { return f.source->requests() == 2; }));
  ASSERT_TRUE(RunUntil(f.io, [&] { return f.GetToken() == "t2"; }));
  f.refresher.Stop();
}

TEST(TokenRefresher, RetriesAFailedRefreshWhileTheTokenIsFresh) {
  Fixture f(2s);
  f.source->Script({{}, {.fail = true}, {.fail = true}, {}});
  f.refresher.Start(/*fetch_now=*/true);
  ASSERT_TRUE(RunUntil(f.io, [&] { return f.source->requests() == 4; }));
  ASSERT_TRUE(RunUntil(f.io, [&] { return f.GetToken() == "t4"; }));
  EXPECT_FALSE(f.cache->State().last_failed);
  f.refresher.Stop();
}

TEST(TokenRefresher, PrefetchKeepsTryingUntilATokenComes) {
  Fixture f(1s);
  f.source->Script({{.fail = true}, {.fail = true}, {.fail = true}, {}});
  f.refresher.Start(/*fetch_now=*/true);
  ASSERT_TRUE(RunUntil(f.io, [&] { return f.cache->State().fresh; }));
  EXPECT_EQ(f.source->requests(), 4);
  EXPECT_EQ(f.GetToken(), "t4");
  f.refresher.Stop();
}

TEST(TokenRefresher, WithoutPrefetchAFailureLeavesTheNextRequestToAsk) {
  Fixture f(1s);
  f.source->Script({{.fail = true}});
  f.refresher.Start(/*fetch_now=*/false);
  EXPECT_EQ(f.GetToken(), "<token service unavailable>");
  // Nothing is left to run: no retry was scheduled.
  f.io.restart();
  f.io.run_for(5s);
  EXPECT_TRUE(f.io.stopped());
  EXPECT_EQ(f.source->requests(), 1);
  EXPECT_TRUE(f.cache->State().last_failed);
  EXPECT_EQ(f.GetToken(), "t2");
  f.refresher.Stop();
}

TEST(TokenRefresher, ATokenStaleOnArrivalIsNotRefreshedOverAndOver) {
  Fixture f(-1s);  // expires within the cache's margin
  f.refresher.Start(/*fetch_now=*/false);
  EXPECT_EQ(f.GetToken(), "t1");
  f.io.restart();
  f.io.run_for(5s);
  EXPECT_TRUE(f.io.stopped());  // nothing was scheduled
  EXPECT_EQ(f.source->requests(), 1);
  f.refresher.Stop();
}

TEST(TokenRefresher, ARefreshInFlightOutlivesTheRefresherAndTheCachesOwner) {
  asio::io_context io;
  testing::FakeTransport transport;
  OneShot<bool> gate;
  auto source = std::make_shared<ScriptedSource>(1s, gate);
  source->Script({{.hold = true}});
  auto cache = std::make_shared<TokenCache>(
      source, transport, [] { return Clock::now(); }, 5s);
  std::weak_ptr<TokenCache> watched = cache;
  auto refresher = std::make_unique<TokenRefresher>(cache, io.get_executor(), Fixture::Short());
  refresher->Start(/*fetch_now=*/true);
  ASSERT_TRUE(RunUntil(io, [&] { return source->requests() == 1; }));

  // Stopped and gone while the token service still works on the refresh; the cache's owner
  // lets go too. The refresh ends on its own, and nothing is scheduled after it.
  refresher.reset();
  cache.reset();
  EXPECT_FALSE(watched.expired());
  gate.Complete(true);
  io.restart();
  io.run_for(10s);
  EXPECT_TRUE(io.stopped());
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(source->requests(), 1);
}

}  // namespace
}  // namespace relay::auth
