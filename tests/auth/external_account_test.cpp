/*
 * Tests external_account credentials from the document to the access token. A subject token is
 * read from a file or a URL, posted as a form to the token exchange endpoint and, where
 * impersonation is configured, the result is traded once more for a service account's token.
 * External builds the document and ExchangeForm the form it should lead to, with the same default
 * audience on both sides. Replies are queued in the order of the expected requests, and the
 * recorded requests are inspected after the token has been fetched.
 */
#include "auth/external_account.h"

#include <gtest/gtest.h>

#include "auth/token_request.h"
#include "auth_test_util.h"

namespace relay::auth::test {
namespace {

using relay::testing::Fail;
using relay::testing::Reply;

constexpr const char* kWorkload =
    "//iam.googleapis.com/projects/123/locations/global/workloadIdentityPools/pool/providers/oidc";
// Tests that set workforce_pool_user_project need this audience, because a client with a workload
// pool audience and that member is refused when it is built.
constexpr const char* kWorkforce =
    "//iam.googleapis.com/locations/global/workforcePools/staff/providers/okta";
constexpr const char* kJwtType = "urn:ietf:params:oauth:token-type:jwt";

// The result has no client credentials, user project or impersonation; tests add those members to
// the returned document.
json External(json credential_source, const char* audience = kWorkload) {
  return {{"type", "external_account"},
          {"audience", audience},
          {"subject_token_type", kJwtType},
          {"token_url", "https://sts.googleapis.com/v1/token"},
          {"credential_source", std::move(credential_source)}};
}

// The complete form for an exchange without "options". Comparing whole maps catches a surplus
// field as well as a missing or wrong one.
std::map<std::string, std::string> ExchangeForm(const std::string& subject_token,
                                                const std::string& audience = kWorkload) {
  return {{"audience", audience},
          {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
          {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
          {"scope", "https://www.googleapis.com/auth/cloud-platform"},
          {"subject_token", subject_token},
          {"subject_token_type", kJwtType}};
}

TEST(ExternalAccount, ExchangesATokenReadFromAFileAtEveryRequest) {
  Harness h;
  // The line break at the end must not reach the exchange: the form expected below holds the token
  // without it.
  std::string file = h.dir.Write("subject.jwt", "eyJ.subject.one\n");
  auto client = h.Client(External({{"file", file}}));
  ASSERT_NE(client, nullptr);
  h.transport.Push(Reply(
      200,
      R"({"access_token":"federated","issued_token_type":"urn:ietf:params:oauth:token-type:access_token","token_type":"Bearer","expires_in":3600})"));
  h.transport.Push(Reply(200, R"({"access_token":"federated-2","expires_in":3600})"));

  EXPECT_EQ(h.Get(*client).value(), "federated");
  h.dir.Write("subject.jwt", "eyJ.subject.two");  // rotated
  // One hour equals the first reply's expires_in of 3600 seconds, so the cached token has run out
  // and the file is read again. Without this step the second call could return "federated".
  h.clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(h.Get(*client).value(), "federated-2");

  auto requests = h.transport.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, "https://sts.googleapis.com/v1/token");
  EXPECT_EQ(HeaderOf(requests[0], "Content-Type"), "application/x-www-form-urlencoded");
  // The document has no client_id or client_secret, so the exchange carries no authentication of
  // its own.
  EXPECT_EQ(HeaderOf(requests[0], "Authorization"), "");
  EXPECT_EQ(DecodeForm(requests[0].body), ExchangeForm("eyJ.subject.one"));
  EXPECT_EQ(DecodeForm(requests[1].body)["subject_token"], "eyJ.subject.two");
}

TEST(ExternalAccount, ReadsAJsonFormattedTokenFromAUrlWithItsHeaders) {
  Harness h;
  auto client =
      h.Client(External({{"url", "http://169.254.169.254/token?aud=x"},
                         {"headers", {{"Metadata", "True"}, {"X-Flavor", "a b"}}},
                         {"format", {{"type", "json"}, {"subject_token_field_name", "value"}}}}));
  ASSERT_NE(client, nullptr);
  // The json format with the field name "value" picks that member, and "other" is ignored.
  h.transport.Push(Reply(200, R"({"value":"url-subject","other":1})"));
  // This reply gives no expires_in, and the token is accepted all the same.
  h.transport.Push(Reply(200, R"({"access_token":"federated"})"));
  EXPECT_EQ(h.Get(*client).value(), "federated");

  auto requests = h.transport.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The source's URL is fetched first; the exchange at the token URL is the second request.
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, "http://169.254.169.254/token?aud=x");
  EXPECT_EQ(HeaderOf(requests[0], "Metadata"), "True");
  EXPECT_EQ(HeaderOf(requests[0], "X-Flavor"), "a b");
  // Enough to keep an error reply's status; a 2xx body is still held to 1 MiB.
  EXPECT_EQ(requests[0].max_body_bytes, kMaxTokenErrorReadBytes);
  EXPECT_EQ(DecodeForm(requests[1].body), ExchangeForm("url-subject"));
}

TEST(ExternalAccount, SendsClientCredentialsOrTheWorkforceUserProject) {
  // With client credentials: Basic authentication and no options.
  {
    Harness h;
    json file = External({{"file", h.dir.Write("t", "subject")}}, kWorkforce);
    file["client_id"] = "cid";
    file["client_secret"] = "csecret";
    // Set here as well, so the form comparison proves that client credentials keep the user
    // project out of the form.
    file["workforce_pool_user_project"] = "billing-project";
    auto client = h.Client(file);
    ASSERT_NE(client, nullptr);
    h.transport.Push(Reply(200, R"({"access_token":"a"})"));
    ASSERT_TRUE(h.Get(*client).ok());
    const upstream::Request request = h.transport.requests().at(0);
    // The Base64 form of "cid:csecret".
    EXPECT_EQ(HeaderOf(request, "Authorization"), "Basic Y2lkOmNzZWNyZXQ=");
    EXPECT_EQ(DecodeForm(request.body), ExchangeForm("subject", kWorkforce));
  }
  // Without them: the user project travels in "options".
  {
    Harness h;
    json file = External({{"file", h.dir.Write("t", "subject")}}, kWorkforce);
    file["workforce_pool_user_project"] = "billing-project";
    auto client = h.Client(file);
    ASSERT_NE(client, nullptr);
    h.transport.Push(Reply(200, R"({"access_token":"a"})"));
    ASSERT_TRUE(h.Get(*client).ok());
    const upstream::Request request = h.transport.requests().at(0);
    EXPECT_EQ(HeaderOf(request, "Authorization"), "");
    auto expected = ExchangeForm("subject", kWorkforce);
    // One form field holds JSON as text. It is compared as a string after form decoding, so even a
    // space inside it would fail the test.
    expected["options"] = R"({"userProject":"billing-project"})";
    EXPECT_EQ(DecodeForm(request.body), expected);
  }
}

TEST(ExternalAccount, ImpersonatesWithTheConfiguredLifetime) {
  Harness h;
  json file = External({{"file", h.dir.Write("t", "subject")}});
  file["service_account_impersonation_url"] =
      "https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/"
      "sa@p.iam.gserviceaccount.com:generateAccessToken";
  // The number 1800 has to arrive as the text "1800s" in the impersonation request.
  file["service_account_impersonation"] = {{"token_lifetime_seconds", 1800}};
  auto client = h.Client(file);
  ASSERT_NE(client, nullptr);
  // This token is only an intermediate: it becomes the bearer of the second request and is not
  // what the caller receives.
  h.transport.Push(Reply(200, R"({"access_token":"sts-token","expires_in":3600})"));
  h.transport.Push(Reply(200, R"({"accessToken":"sa-token","expireTime":"2023-11-14T22:43:20Z"})"));
  EXPECT_EQ(h.Get(*client).value(), "sa-token");

  auto requests = h.transport.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].url, file["service_account_impersonation_url"]);
  EXPECT_EQ(HeaderOf(requests[1], "Authorization"), "Bearer sts-token");
  // Parsing both sides makes member order irrelevant. "delegates" has to be sent as an empty array
  // even though the document names none.
  EXPECT_EQ(json::parse(requests[1].body),
            json({{"delegates", json::array()},
                  {"lifetime", "1800s"},
                  {"scope", {"https://www.googleapis.com/auth/cloud-platform"}}}));
}

TEST(ExternalAccount, ReportsCredentialSourceFailuresWithoutTheirContent) {
  struct Case {
    const char* name;
    // A function and not a finished document, because each case gets its own Harness in the loop
    // and the file must be written into that harness's directory.
    std::function<json(TempDir&)> source;
    std::vector<relay::testing::FakeReply> replies;
    // Left empty for MissingFile alone, whose message contains a path known only at run time; the
    // loop builds that text.
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"MissingFile",
                   [](TempDir& d) {
                     return json{{"file", d.Path("gone")}};
                   },
                   {},
                   ""});
  // A space and a line break count as no token at all, so nothing blank is sent to the exchange.
  cases.push_back(
      {"EmptyFile",
       [](TempDir& d) {
         return json{{"file", d.Write("e", " \n")}};
       },
       {},
       "failed to get access token: file credential source: the subject token is empty"});
  // The file does hold a token, under a different member. The error may name the field that was
  // looked for but not what was found.
  cases.push_back(
      {"JsonWithoutField",
       [](TempDir& d) {
         return json{{"file", d.Write("j", R"({"token":"secret-subject"})")},
                     {"format", {{"type", "json"}, {"subject_token_field_name", "access_token"}}}};
       },
       {},
       "failed to get access token: file credential source: the JSON holds no subject "
       "token in \"access_token\""});
  // The reply's body could hold a subject token, so the message stops at the status line.
  cases.push_back({"UrlRejects",
                   [](TempDir&) {
                     return json{{"url", "https://idp.example/t"}};
                   },
                   {Reply(500, "secret-subject")},
                   "failed to get access token: url credential source: 500 Internal Server Error"});
  // The transport reports a failure and no status, so the message names the method and the URL
  // with the cause.
  cases.push_back({"UrlUnreachable",
                   [](TempDir&) {
                     return json{{"url", "https://idp.example/t"}};
                   },
                   {Fail(upstream::Stage::kExchange, "no such host")},
                   "failed to get access token: url credential source: Get "
                   "\"https://idp.example/t\": no such host"});
  // Here, unlike the URL case, the body of the reply is quoted. The subject token was part of the
  // request, and the message must not repeat it.
  cases.push_back({"StsRejects",
                   [](TempDir& d) {
                     return json{{"file", d.Write("s", "secret-subject")}};
                   },
                   {Reply(400, R"({"error":"invalid_grant"})")},
                   "failed to get access token: sts: cannot exchange token: 400 Bad Request\n"
                   "Response: {\"error\":\"invalid_grant\"}"});
  // Building a client from this document succeeds, like the other cases; the refusal comes with
  // the token request.
  cases.push_back(
      {"Aws",
       [](TempDir&) {
         return json{
             {"environment_id", "aws1"},
             {"region_url", "http://169.254.169.254/latest/meta-data/placement/availability-zone"},
             {"url", "http://169.254.169.254/latest/meta-data/iam/security-credentials"},
             {"regional_cred_verification_url", "https://sts.{region}.amazonaws.com"}};
       },
       {},
       "failed to get access token: AWS credential sources are not supported by this "
       "service; use a file, URL or executable credential source"});
  for (auto& c : cases) {
    Harness h;
    auto client = h.Client(External(c.source(h.dir)));
    ASSERT_NE(client, nullptr) << c.name;
    // The replies are moved out of the case, which is why the loop takes it by non-const
    // reference; a case can run only once.
    for (auto& r : c.replies) h.transport.Push(std::move(r));
    auto token = h.Get(*client);
    ASSERT_FALSE(token.ok()) << c.name;
    std::string expected = c.error;
    if (expected.empty()) {
      expected = "failed to get access token: file credential source: open " + h.dir.Path("gone") +
                 ": no such file or directory";
    }
    EXPECT_EQ(token.error().message(), expected) << c.name;
    // JsonWithoutField, UrlRejects and StsRejects plant this marker in their file or reply; for
    // the other cases the check holds trivially.
    EXPECT_EQ(token.error().message().find("secret-subject"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace relay::auth::test
