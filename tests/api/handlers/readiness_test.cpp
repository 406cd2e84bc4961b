/*
 * Checks when the readiness probe answers 200 and when 503, from the token state and from a drain.
 * The reason logic is first tested directly with made-up token states, then through the handler,
 * and last against a real token client with scripted replies and a clock moved by hand. Readiness
 * asks for the token state through a callback, so a change in the client shows at the next probe.
 */
#include "api/handlers/readiness.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/auth_test_util.h"
#include "server/run_handler.h"

namespace relay::api::handlers {
namespace {

using relay::testing::Fail;
using relay::testing::Reply;

constexpr char kReady[] = "{\"status\":\"ready\"}\n";

auth::TokenStatus Token(bool held, bool fresh, bool last_failed) {
  auth::TokenStatus status;
  status.held = held;
  status.fresh = fresh;
  status.last_failed = last_failed;
  return status;
}

// The reason goes in without JSON escaping, so pass only text that needs none.
std::string NotReady(const std::string& reason) {
  return "{\"status\":\"not ready\",\"reason\":\"" + reason + "\"}\n";
}

// GET /ready through the handler, as the route table runs it.
server::testing::Served Probe(const Readiness& readiness) {
  // The lambda refers to the caller's object, which therefore has to outlive the Serve call below.
  server::Handler handler = [&readiness](server::ResponseWriter& w, server::Request& r) {
    return readiness.Serve(w, r);
  };
  server::Request request = server::testing::MakeRequest("GET", "/ready");
  return server::testing::Serve(handler, request);
}

TEST(Readiness, TheTokenStateDecidesOnlyWhenTheTokenIsRequired) {
  struct Case {
    auth::TokenStatus token;
    // No value means ready. The lazy column is empty in every row, because a token that isn't
    // required never holds readiness back.
    std::optional<std::string_view> required, lazy;
  } cases[] = {
      // No token request has ended yet.
      {Token(false, false, false), "no access token yet", std::nullopt},
      {Token(true, true, false), std::nullopt, std::nullopt},
      // The last request failed: not ready unless a usable token is still held.
      {Token(false, false, true), "access token request failed", std::nullopt},
      {Token(true, false, true), "access token request failed", std::nullopt},
      {Token(true, true, true), std::nullopt, std::nullopt},
      // Expired, with no request since: the next request fetches one.
      {Token(true, false, false), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // A copy of its own lets both callbacks return the state by value.
    const auth::TokenStatus token = c.token;
    Readiness required(true, [token] { return token; });
    Readiness lazy(false, [token] { return token; });
    EXPECT_EQ(required.NotReadyReason(), c.required) << c.required.value_or("ready");
    EXPECT_EQ(lazy.NotReadyReason(), c.lazy);
  }
}

TEST(Readiness, ADrainAnswers503WithTheReasonWhateverTheToken) {
  // With the token not required, a null status callback is accepted, and the probe still answers
  // 200.
  Readiness readiness(false, nullptr);
  server::testing::Served before = Probe(readiness);
  EXPECT_EQ(before.reply.status(), 200);
  EXPECT_EQ(before.reply.body(), kReady);
  EXPECT_EQ(before.reply.headers().Get("Content-Type"), "application/json");

  readiness.BeginDrain();
  server::testing::Served during = Probe(readiness);
  EXPECT_EQ(during.reply.status(), 503);
  EXPECT_EQ(during.reply.body(), NotReady("shutting down"));
  EXPECT_EQ(during.reply.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(during.reply.headers().Get("Cache-Control"), "no-store");

  // Here the token is required and fresh, so the 503 can come only from the drain, which takes
  // precedence.
  Readiness fresh_token(true, [] { return Token(true, true, false); });
  fresh_token.BeginDrain();
  EXPECT_EQ(Probe(fresh_token).reply.body(), NotReady("shutting down"));
}

// The probe over a real token cache whose token service is up, down and back.
TEST(Readiness, FollowsTheTokenServiceUpDownAndBack) {
  auth::test::Harness h;
  auto client = h.Client({{"type", "authorized_user"},
                          {"client_id", "id"},
                          {"client_secret", "secret"},
                          {"refresh_token", "refresh"}});
  ASSERT_NE(client, nullptr);
  // The client is captured by reference and asked again at each probe, so it must stay alive as
  // long as readiness is used.
  Readiness readiness(true, [&client] { return client->token_status(); });
  auto probe = [&] {
    server::testing::Served served = Probe(readiness);
    return std::to_string(served.reply.status()) + " " + served.reply.body();
  };
  const std::string grant = R"({"access_token":"t","token_type":"Bearer","expires_in":3600})";

  EXPECT_EQ(probe(), "503 " + NotReady("no access token yet"));
  // Replies are queued before the Get that uses them. The probe itself starts no token request, so
  // the state changes only after a Get.
  h.transport.Push(Fail(upstream::Stage::kExchange, "connection refused"));
  EXPECT_FALSE(h.Get(*client).ok());
  EXPECT_EQ(probe(), "503 " + NotReady("access token request failed"));

  h.transport.Push(Reply(200, grant));
  EXPECT_TRUE(h.Get(*client).ok());
  EXPECT_EQ(probe(), std::string("200 ") + kReady);

  // The token runs out and the service is down: not ready until a request succeeds again.
  h.clock.Advance(std::chrono::seconds(3600));
  // Running out is not enough to lose readiness: the token is held but stale, and the last request
  // succeeded. Only the failed Get below turns the answer to 503.
  EXPECT_EQ(probe(), std::string("200 ") + kReady);  // no request has failed yet
  h.transport.Push(Reply(503, "unavailable"));
  EXPECT_FALSE(h.Get(*client).ok());
  EXPECT_EQ(probe(), "503 " + NotReady("access token request failed"));
  h.transport.Push(Reply(200, grant));
  EXPECT_TRUE(h.Get(*client).ok());
  EXPECT_EQ(probe(), std::string("200 ") + kReady);

  const auth::TokenStatus status = client->token_status();
  // Four requests were made: refused, granted, answered 503, granted. The first and third count as
  // failures.
  EXPECT_EQ(status.fetches, 4u);
  EXPECT_EQ(status.failures, 2u);
  ASSERT_TRUE(status.seconds_left);
  // The clock has not moved since the last grant, so its full 3600 seconds remain.
  EXPECT_EQ(*status.seconds_left, 3600);
}

}  // namespace
}  // namespace relay::api::handlers
