/*
 * Checks access tokens obtained in two steps: the source credentials are refreshed first, then the
 * token from that step authorizes a generateAccessToken call whose result the caller receives. The
 * tests queue replies in the order the client will use them, ask for a token, and then examine the
 * recorded requests or the error text. Expiry times are written relative to the harness clock's
 * start, and advancing that clock decides whether a cached token is used again.
 */
#include "auth/impersonation.h"

#include <gtest/gtest.h>

#include "auth_test_util.h"

namespace relay::auth::test {
namespace {

using relay::testing::Reply;

constexpr const char* kUrl =
    "https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/"
    "target@proj.iam.gserviceaccount.com:generateAccessToken";

// The source credentials name no token endpoint, so the first step goes to the default one that
// the test below expects.
json Impersonated() {
  return {{"type", "impersonated_service_account"},
          {"service_account_impersonation_url", kUrl},
          {"delegates", {"projects/-/serviceAccounts/middle@proj.iam.gserviceaccount.com"}},
          {"source_credentials",
           {{"type", "authorized_user"},
            {"client_id", "i"},
            {"client_secret", "s"},
            {"refresh_token", "r"}}}};
}

// An RFC 3339 time `seconds` after the harness clock's start (1700000000 = 2023-11-14T22:13:20Z).
std::string ExpireTime(int seconds_after_start) {
  // The start is second 80000 of its day, so 600 gives 80600, or 22:23:20. The date is fixed text:
  // offsets must stay below 6400, where the hour would become 24.
  int total = 22 * 3600 + 13 * 60 + 20 + seconds_after_start;
  char text[32];
  std::snprintf(text, sizeof text, "2023-11-14T%02d:%02d:%02dZ", total / 3600, total / 60 % 60,
                total % 60);
  return text;
}

TEST(ImpersonatedServiceAccount, CallsGenerateAccessTokenWithTheSourceToken) {
  Harness h;
  auto client = h.Client(Impersonated());
  ASSERT_NE(client, nullptr);
  h.transport.Push(Reply(200, R"({"access_token":"source-token","expires_in":3600})"));
  h.transport.Push(
      Reply(200, json({{"accessToken", "impersonated"}, {"expireTime", ExpireTime(600)}}).dump()));
  // A second pair, source token and generated token, for the refresh after the cached token runs
  // out.
  h.transport.Push(Reply(200, R"({"access_token":"source-token-2","expires_in":3600})"));
  h.transport.Push(Reply(
      200, json({{"accessToken", "impersonated-2"}, {"expireTime", ExpireTime(4000)}}).dump()));

  EXPECT_EQ(h.Get(*client).value(), "impersonated");
  auto requests = h.transport.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://oauth2.googleapis.com/token");
  const upstream::Request& generate = requests[1];
  EXPECT_EQ(generate.method, "POST");
  EXPECT_EQ(generate.url, kUrl);
  EXPECT_EQ(HeaderOf(generate, "Authorization"), "Bearer source-token");
  EXPECT_EQ(HeaderOf(generate, "Content-Type"), "application/json");
  // Compared as parsed JSON, so key order and spacing in the body don't matter.
  EXPECT_EQ(json::parse(generate.body),
            json({{"delegates", {"projects/-/serviceAccounts/middle@proj.iam.gserviceaccount.com"}},
                  {"lifetime", "3600s"},
                  {"scope", {"https://www.googleapis.com/auth/cloud-platform"}}}));

  // The expiry of the generated token governs the cache.
  h.clock.Advance(std::chrono::seconds(589));
  // 11 s before the expiry at 600 s the cached token is still served; 2 s later, with 9 s left, it
  // is replaced.
  EXPECT_EQ(h.Get(*client).value(), "impersonated");
  h.clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(h.Get(*client).value(), "impersonated-2");
  // Two requests per refresh: the source token is fetched again at 591 s although its first grant
  // ran for 3600 s.
  EXPECT_EQ(h.transport.request_count(), 4u);
}

TEST(ImpersonatedServiceAccount, ReportsFailuresOfEitherStep) {
  struct Case {
    std::vector<relay::testing::FakeReply> replies;
    std::string error;
  };
  // The text after the common prefix tells the steps apart: a source failure reads "oauth2:", a
  // failure of the second step "impersonate:". A 200 reply whose expireTime can't be parsed is an
  // error too, not a token without expiry.
  std::vector<Case> cases;
  cases.push_back({{Reply(401, "no")},
                   "failed to get access token: oauth2: cannot fetch token: 401 Unauthorized\n"
                   "Response: no"});
  cases.push_back({{Reply(200, R"({"access_token":"s"})"), Reply(403, "denied")},
                   "failed to get access token: impersonate: cannot generate access token: 403 "
                   "Forbidden\nResponse: denied"});
  cases.push_back({{Reply(200, R"({"access_token":"s"})"),
                    Reply(200, R"({"accessToken":"x","expireTime":"tomorrow"})")},
                   "failed to get access token: impersonate: cannot generate access token: cannot "
                   "parse reply: \"expireTime\" is missing or not an RFC 3339 time"});
  // Not const, because the replies are moved out of the case into the transport.
  for (auto& c : cases) {
    Harness h;
    auto client = h.Client(Impersonated());
    ASSERT_NE(client, nullptr);
    for (auto& r : c.replies) h.transport.Push(std::move(r));
    auto token = h.Get(*client);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message(), c.error);
  }
}

}  // namespace
}  // namespace relay::auth::test
