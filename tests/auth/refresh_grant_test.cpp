/*
 * Checks the two credential types that trade a refresh token for an access token, one sending its
 * client credentials in the form and the other in a Basic header. Replies are queued first, the
 * clock is advanced past each token's lifetime to force the next refresh, and the recorded
 * requests are compared at the end. The refresh token is state that carries over between requests:
 * a reply may replace it, and later requests must send the replacement.
 */
#include "auth/refresh_grant.h"

#include <gtest/gtest.h>

#include "auth_test_util.h"

namespace relay::auth::test {
namespace {

using relay::testing::Reply;

// The first reply replaces refresh-1 with refresh-2. The second brings no refresh token, which
// must leave refresh-2 in place for the third request.
TEST(AuthorizedUser, RefreshesWithClientCredentialsInTheBodyAndKeepsANewRefreshToken) {
  Harness h;
  auto client = h.Client({{"type", "authorized_user"},
                          {"client_id", "id.apps.example"},
                          {"client_secret", "secret value"},
                          {"refresh_token", "refresh-1"},
                          {"quota_project_id", "billing"}});
  ASSERT_NE(client, nullptr);
  h.transport.Push(
      Reply(200, R"({"access_token":"a1","expires_in":60,"refresh_token":"refresh-2"})"));
  h.transport.Push(Reply(200, R"({"access_token":"a2","expires_in":60})"));
  h.transport.Push(Reply(200, R"({"access_token":"a3","expires_in":60})"));

  EXPECT_EQ(h.Get(*client).value(), "a1");
  // The token lived for 60 s, so it has run out by now and the next call has to refresh.
  h.clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(h.Get(*client).value(), "a2");
  h.clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(h.Get(*client).value(), "a3");

  auto requests = h.transport.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string expected_refresh[] = {"refresh-1", "refresh-2", "refresh-2"};
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].url, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(HeaderOf(requests[i], "Authorization"), "");
    EXPECT_EQ(HeaderOf(requests[i], "Content-Type"), "application/x-www-form-urlencoded");
    // Comparing the whole map also proves that nothing else is sent, such as the quota project
    // from the file.
    EXPECT_EQ(DecodeForm(requests[i].body),
              (std::map<std::string, std::string>{{"client_id", "id.apps.example"},
                                                  {"client_secret", "secret value"},
                                                  {"grant_type", "refresh_token"},
                                                  {"refresh_token", expected_refresh[i]}}));
  }
  // Looks at the raw body, since decoding would hide how the space was encoded: "+" is expected
  // here, not "%20".
  EXPECT_NE(requests[0].body.find("client_secret=secret+value"), std::string::npos);
}

TEST(AuthorizedUser, UsesTheFilesTokenUri) {
  Harness h;
  auto client = h.Client({{"type", "authorized_user"},
                          {"client_id", "i"},
                          {"client_secret", "s"},
                          {"refresh_token", "r"},
                          {"token_uri", "https://login.example/token"}});
  ASSERT_NE(client, nullptr);
  // No "expires_in" in this reply: the token is accepted all the same.
  h.transport.Push(Reply(200, R"({"access_token":"t"})"));
  EXPECT_EQ(h.Get(*client).value(), "t");
  EXPECT_EQ(h.transport.requests().at(0).url, "https://login.example/token");
}

// The file's token_url is the destination; its audience and its introspection and revocation URLs
// play no part in the refresh.
TEST(ExternalAccountAuthorizedUser, RefreshesAtTheTokenUrlWithBasicClientAuth) {
  Harness h;
  auto client =
      h.Client({{"type", "external_account_authorized_user"},
                {"audience", "//iam.googleapis.com/locations/global/workforcePools/p/providers/q"},
                {"client_id", "cid"},
                {"client_secret", "csecret"},
                {"refresh_token", "rt-1"},
                {"token_url", "https://sts.googleapis.com/v1/oauthtoken"},
                {"token_info_url", "https://sts.googleapis.com/v1/introspect"},
                {"revoke_url", "https://sts.googleapis.com/v1/revoke"}});
  ASSERT_NE(client, nullptr);
  h.transport.Push(
      Reply(200, R"({"access_token":"sts","expires_in":3600,"refresh_token":"rt-2"})"));
  h.transport.Push(Reply(200, R"({"access_token":"sts2","expires_in":3600})"));
  EXPECT_EQ(h.Get(*client).value(), "sts");
  h.clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(h.Get(*client).value(), "sts2");

  auto requests = h.transport.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://sts.googleapis.com/v1/oauthtoken");
  EXPECT_EQ(HeaderOf(requests[0], "Authorization"), "Basic Y2lkOmNzZWNyZXQ=");  // cid:csecret
  // The client id and secret must not be repeated in the form, as they already travel in the
  // header.
  EXPECT_EQ(DecodeForm(requests[0].body),
            (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                {"refresh_token", "rt-1"}}));
  // The refresh token from the first reply replaces the file's here too. If the field were
  // missing, the lookup would give an empty string and the check would fail.
  EXPECT_EQ(DecodeForm(requests[1].body)["refresh_token"], "rt-2");
}

}  // namespace
}  // namespace relay::auth::test
