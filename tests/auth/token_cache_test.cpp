/*
 * Checks how a client caches access tokens, using scripted replies and a clock that the tests move
 * by hand. Each test queues replies on the Harness's transport and asks for tokens: the token text
 * shows which reply answered, and request_count() whether the cache was used. The last two tests
 * run many callers at once through Crowd, which needs a fixed order: hold the reply, start the
 * callers, release it, join, and only then read the results.
 */
#include "auth/token_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "auth_test_util.h"

namespace relay::auth::test {
namespace {

using relay::testing::Fail;
using relay::testing::Reply;

json AuthorizedUser() {
  return {{"type", "authorized_user"},
          {"client_id", "id.apps.example"},
          {"client_secret", "client-secret"},
          {"refresh_token", "refresh-1"}};
}

std::string TokenReply(const std::string& token, std::optional<int> expires_in) {
  json reply = {{"access_token", token}, {"token_type", "Bearer"}};
  if (expires_in) reply["expires_in"] = *expires_in;
  return reply.dump();
}

TEST(TokenCache, ReusesATokenUntilTenSecondsBeforeItsExpiry) {
  Harness h;
  auto client = h.Client(AuthorizedUser());
  ASSERT_NE(client, nullptr);
  h.transport.Push(Reply(200, TokenReply("first", 3600)));
  h.transport.Push(Reply(200, TokenReply("second", 3600)));

  EXPECT_EQ(h.Get(*client).value(), "first");
  EXPECT_EQ(h.Get(*client).value(), "first");
  h.clock.Advance(std::chrono::seconds(3600 - 11));  // 11 s left: still good
  EXPECT_EQ(h.Get(*client).value(), "first");
  EXPECT_EQ(h.transport.request_count(), 1u);
  h.clock.Advance(std::chrono::seconds(2));  // 9 s left: replaced
  EXPECT_EQ(h.Get(*client).value(), "second");
  EXPECT_EQ(h.Get(*client).value(), "second");
  EXPECT_EQ(h.transport.request_count(), 2u);
}

TEST(TokenCache, ATokenWithoutExpiryIsKeptForGood) {
  Harness h;
  auto client = h.Client(AuthorizedUser());
  ASSERT_NE(client, nullptr);
  h.transport.Push(Reply(200, TokenReply("forever", std::nullopt)));
  EXPECT_EQ(h.Get(*client).value(), "forever");
  h.clock.Advance(std::chrono::hours(24 * 365 * 10));
  EXPECT_EQ(h.Get(*client).value(), "forever");
  EXPECT_EQ(h.transport.request_count(), 1u);
}

TEST(TokenCache, AReplyWithoutATokenFailsAndIsNotReused) {
  Harness h;
  auto client = h.Client(AuthorizedUser());
  ASSERT_NE(client, nullptr);
  // Both bad replies promise 3600 s, so a cache that stored them would answer the next call
  // without a request. The count of 3 rules that out: two failures and one good fetch, with the
  // last call served from the cache.
  h.transport.Push(Reply(200, R"({"token_type":"Bearer","expires_in":3600})"));
  h.transport.Push(Reply(200, TokenReply("", 3600)));
  h.transport.Push(Reply(200, TokenReply("real", 3600)));
  for (int i = 0; i < 2; ++i) {
    auto missing = h.Get(*client);
    ASSERT_FALSE(missing.ok()) << i;
    EXPECT_EQ(missing.error().message(),
              "failed to get access token: oauth2: server response missing access_token");
  }
  EXPECT_EQ(h.Get(*client).value(), "real");
  EXPECT_EQ(h.Get(*client).value(), "real");
  EXPECT_EQ(h.transport.request_count(), 3u);
}

TEST(TokenCache, AFailureKeepsTheCachedTokenAndTheNextCallAsksAgain) {
  Harness h;
  auto client = h.Client(AuthorizedUser());
  ASSERT_NE(client, nullptr);
  h.transport.Push(Reply(200, TokenReply("old", 100)));
  h.transport.Push(Reply(500, "busy"));
  h.transport.Push(Reply(200, TokenReply("new", 3600)));
  EXPECT_EQ(h.Get(*client).value(), "old");
  // 95 of the 100 s are gone; the 5 s left fall inside the ten-second margin, so the next call
  // must go to the transport and meets the 500.
  h.clock.Advance(std::chrono::seconds(95));
  auto failed = h.Get(*client);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "failed to get access token: oauth2: cannot fetch token: 500 Internal Server Error\n"
            "Response: busy");
  // With the clock set back the old token is fresh again: the failure did not touch it.
  h.clock.Advance(std::chrono::seconds(-95));
  EXPECT_EQ(h.Get(*client).value(), "old");
  // Still 2 requests, so the old token came from the cache. Moving the clock forward again makes
  // it stale once more, and the third reply is used.
  EXPECT_EQ(h.transport.request_count(), 2u);
  h.clock.Advance(std::chrono::seconds(95));
  EXPECT_EQ(h.Get(*client).value(), "new");
  EXPECT_EQ(h.transport.request_count(), 3u);
}

// Callers on several threads, each with an execution context of its own, find the cache empty
// at once while the token request is held.
struct Crowd {
  static constexpr int kThreads = 4;
  static constexpr int kCallers = 32;

  // The coroutines are spawned before the threads start, so each run_for finds work and does not
  // return at once. They refer to this object and to the client, so both must stay in place until
  // Join returns.
  explicit Crowd(GoogleClient& client) {
    for (int i = 0; i < kThreads; ++i) contexts.push_back(std::make_unique<asio::io_context>());
    for (int i = 0; i < kCallers; ++i) {
      // Round robin: 32 callers on 4 contexts make 8 each; caller 5, for example, runs on
      // contexts[1].
      asio::io_context& io = *contexts[i % kThreads];
      asio::co_spawn(
          io,
          [this, &client, &io, i]() -> asio::awaitable<void> {
            // Counted before the cache is asked, so a full count says that the callers have begun,
            // not that they all wait on the request.
            ++started;
            auto token = co_await client.GetAccessToken();
            std::lock_guard lock(mu);
            results[i].emplace(std::move(token));
            // Evaluated after the co_await, so it records whether the caller was resumed on a
            // thread running its own context.
            on_own_context[i] = io.get_executor().running_in_this_thread();
          },
          asio::detached);
    }
    for (auto& io : contexts) {
      threads.emplace_back([&io] { io->run_for(std::chrono::seconds(30)); });
    }
  }
  // Must be called before the object goes: destroying a joinable std::thread ends the program. The
  // 30 s bound on run_for lets it return even if a caller never finishes.
  void Join() {
    for (auto& t : threads) t.join();
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  std::mutex mu;
  std::optional<Result<std::string>> results[kCallers];
  bool on_own_context[kCallers] = {};
};

// Waits (bounded) until `done` holds.
template <typename F>
void AwaitCondition(F done) {
  for (int i = 0; i < 3000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(TokenCache, ConcurrentCallersShareOneRequest) {
  Harness h;
  auto client = h.Client(AuthorizedUser());
  ASSERT_NE(client, nullptr);
  h.transport.Push(Reply(200, TokenReply("shared", 3600)).Held());

  Crowd crowd(*client);
  AwaitCondition([&] { return crowd.started == Crowd::kCallers; });
  // Give the last callers a moment to reach the cache; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Must come before Join, or the callers would wait for the held reply until their contexts' time
  // ran out.
  h.transport.Release();
  crowd.Join();

  EXPECT_EQ(h.transport.request_count(), 1u);
  for (int i = 0; i < Crowd::kCallers; ++i) {
    ASSERT_TRUE(crowd.results[i].has_value()) << i;
    ASSERT_TRUE(crowd.results[i]->ok()) << crowd.results[i]->error().message();
    EXPECT_EQ(crowd.results[i]->value(), "shared");
    EXPECT_TRUE(crowd.on_own_context[i]) << i;
  }
}

TEST(TokenCache, ConcurrentCallersShareAFailureAndTheNextCallRetries) {
  Harness h;
  auto client = h.Client(AuthorizedUser());
  ASSERT_NE(client, nullptr);
  h.transport.Push(Fail(upstream::Stage::kExchange, "connection refused").Held());
  h.transport.Push(Reply(200, TokenReply("later", 3600)));

  Crowd crowd(*client);
  AwaitCondition([&] { return crowd.started == Crowd::kCallers; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  h.transport.Release();
  crowd.Join();

  // Callers that arrived after the failure (if any) made the one further request.
  size_t requests = h.transport.request_count();
  // One request if all callers shared the failure; two if a late one asked again and took "later",
  // which then serves those after it.
  EXPECT_GE(requests, 1u);
  EXPECT_LE(requests, 2u);
  int failures = 0;
  for (int i = 0; i < Crowd::kCallers; ++i) {
    ASSERT_TRUE(crowd.results[i].has_value()) << i;
    if (!crowd.results[i]->ok()) {
      ++failures;
      EXPECT_EQ(crowd.results[i]->error().message(),
                "failed to get access token: oauth2: cannot fetch token: Post "
                "\"https://oauth2.googleapis.com/token\": connection refused");
    }
    EXPECT_TRUE(crowd.on_own_context[i]) << i;
  }
  EXPECT_GE(failures, 1);
  // Makes the second request if no late caller did, and is served from the cache otherwise, so the
  // total is 2 either way.
  EXPECT_EQ(h.Get(*client).value(), "later");
  EXPECT_EQ(h.transport.request_count(), 2u);
}

}  // namespace
}  // namespace relay::auth::test
