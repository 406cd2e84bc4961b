// Tokens from the metadata server, through the real HTTPS client to a stand-in on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/google_client.h"
#include "metadata_client_test.h"
#include "support/metadata_stand_in.h"
#include "support/store_stand_ins.h"

namespace relay::auth::test {
namespace {

using relay::testing::MetadataStandIn;
using relay::testing::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The expected target as it goes over the wire, with the scope percent-encoded: "://" appears as
// %3A%2F%2F. It is compared without decoding, so a change in the encoding fails the tests as well.
constexpr char kScopedTokenTarget[] =
    "/computeMetadata/v1/instance/service-accounts/default/"
    "token?scopes=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcloud-healthcare";

// The environment variable is what leads the client to the given host, since WithEnvironment sets
// the metadata_host option to an address of its own. On failure this records the error and returns
// null, as ASSERT macros can't be used in a function that returns a value; callers therefore check
// for null before going on. The client uses io's transport, so the tests declare io first and the
// client is destroyed before it.
std::unique_ptr<GoogleClient> MetadataClient(upstream::testing::TestClient& io,
                                             const std::string& host) {
  auto client = NewGoogleClientFor("metadata", "", io.transport(),
                                   WithEnvironment({{"GCE_METADATA_HOST", host}}));
  if (!client.ok()) {
    ADD_FAILURE() << client.error().message();
    return nullptr;
  }
  // The client is a unique_ptr and can't be copied out of the result.
  return std::move(client.value());
}

TEST(MetadataSource, GetsTheScopedTokenWithTheFlavorHeaderAndCachesIt) {
  MetadataStandIn metadata;
  metadata.SetToken("ya29.from-metadata");
  upstream::testing::TestClient io;
  auto client = MetadataClient(io, metadata.Host());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Describe().kind, "metadata");
  // Known before any token was asked for, because the account is looked up while the client is
  // built.
  EXPECT_EQ(client->Describe().account, "relay-node@proj.iam.gserviceaccount.com");

  for (int i = 0; i < 3; ++i) {
    auto token = GetToken(io, *client);
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(*token, "ya29.from-metadata");
  }
  EXPECT_EQ(metadata.TokenRequests(), 1u);
  // Covers the account lookup as well as the token request: both must carry the flavor header and
  // neither may carry credentials.
  for (const auto& r : metadata.server().Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("Metadata-Flavor"), "Google");
    EXPECT_FALSE(r.Has("Authorization"));
  }
  auto requests = metadata.server().Requests();
  ASSERT_EQ(requests.size(), 2u);  // the account at start-up, then one token
  EXPECT_EQ(requests[0].target, MetadataStandIn::kEmailPath);
  EXPECT_EQ(requests[1].target, kScopedTokenTarget);
}

// The account is shown on one line of the check and the start-up record, or not at all.
TEST(MetadataSource, AccountIsOneLineOfPrintableTextOrUnknown) {
  const struct {
    std::string body;
    std::string account;
  } cases[] = {
      {"sa@p.iam.gserviceaccount.com\n", "sa@p.iam.gserviceaccount.com"},
      {"  sa@p.iam.gserviceaccount.com\r\n", "sa@p.iam.gserviceaccount.com"},
      {"sa@p.iam\ngserviceaccount.com", ""},
      {"sa@p\x1b[2Jx", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    MetadataStandIn metadata;
    // Must come before the client is built, since that is when the account is read.
    metadata.SetEmail(c.body);
    upstream::testing::TestClient io;
    auto client = MetadataClient(io, metadata.Host());
    // An unusable account doesn't keep the client from being created.
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Describe().account, c.account) << c.body;
  }
}

// Starts five calls before waiting for any of them, so that the later ones find a request already
// under way and not a cached token.
TEST(MetadataSource, CallersArrivingTogetherShareOneTokenRequest) {
  MetadataStandIn metadata;
  metadata.server().SetResponder([](const relay::testing::RecordedRequest&) {
    Reply r = relay::testing::TokenGrant("ya29.shared");
    // Keeps the first request open long enough for the other four calls to arrive; with an instant
    // reply the cache alone could explain a single request.
    r.delay = std::chrono::milliseconds(200);
    // A responder has to add this header itself, because the client rejects a token reply without
    // it.
    return std::move(r.With("Metadata-Flavor", "Google"));
  });
  upstream::testing::TestClient io;
  auto client = MetadataClient(io, metadata.Host());
  ASSERT_NE(client, nullptr);
  std::vector<std::future<Result<std::string>>> calls;
  // The coroutine behind each call refers to the client by reference, so the client has to outlive
  // the calls.
  for (int i = 0; i < 5; ++i) calls.push_back(StartGet(io, *client));
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto token = call.get();
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(*token, "ya29.shared");
  }
  EXPECT_EQ(metadata.TokenRequests(), 1u);
}

TEST(MetadataStandIn, RefusesARequestWithoutTheFlavorHeader) {
  MetadataStandIn metadata;
  upstream::testing::TestClient io;
  auto reply = io.Get("http://" + metadata.Host() + kScopedTokenTarget);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 403);
}

struct FailureCase {
  const char* name;
  MetadataStandIn::Mode mode;
  std::string reply_body;  // replaces the token grant when not empty
  std::string error;  // after "failed to get access token: metadata server: cannot fetch token: "
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class MetadataFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MetadataFailure, FailsTheTokenRequestNamingTheMetadataServer) {
  MetadataStandIn metadata;
  upstream::testing::TestClient io;
  auto client = MetadataClient(io, metadata.Host());
  ASSERT_NE(client, nullptr);
  // Switched only after the client exists, so the account lookup at start-up is still answered
  // normally and just the token requests fail.
  metadata.SetMode(GetParam().mode);
  if (!GetParam().reply_body.empty()) {
    metadata.server().SetResponder([body = GetParam().reply_body](const auto&) {
      return std::move(Reply::Text(200, body).With("Metadata-Flavor", "Google"));
    });
  }
  std::string url = "http://" + metadata.Host() + kScopedTokenTarget;
  std::string expected =
      "failed to get access token: metadata server: cannot fetch token: " + GetParam().error;
  size_t at = expected.find("{url}");
  if (at != std::string::npos) expected.replace(at, 5, url);
  // A failure is not cached: the next caller asks again and fails the same way.
  for (int i = 0; i < 2; ++i) {
    auto token = GetToken(io, *client);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message(), expected);
  }
}

// The rows go from an HTTP error, through a reply without the flavor header, to 200 replies with
// unusable content. A missing "expires_in" is an error here, whereas the refresh grants accept a
// reply without one. The last argument turns each row's name into the test's suffix, so names must
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MetadataFailure,
    ::testing::Values(
        FailureCase{"ServerError", MetadataStandIn::Mode::kError, "",
                    "500 Internal Server Error\nResponse: Internal error"},
        FailureCase{"NotAMetadataServer", MetadataStandIn::Mode::kNoFlavor, "",
                    "Get \"{url}\": the reply carries no \"Metadata-Flavor: Google\" header, so "
                    "no metadata server sent it (a proxy may have answered)"},
        FailureCase{"NoLifetime", MetadataStandIn::Mode::kServe,
                    R"({"access_token":"ya29.x","token_type":"Bearer"})",
                    "the reply holds no positive \"expires_in\""},
        FailureCase{"NoToken", MetadataStandIn::Mode::kServe,
                    R"({"expires_in":3599,"token_type":"Bearer"})",
                    "the reply holds no access_token"},
        FailureCase{
            "NotJson", MetadataStandIn::Mode::kServe, "<html>sign in</html>",
            "cannot parse token response: [json.exception.parse_error.101] parse error at line 1, "
            "column 1: syntax error while parsing value - invalid literal"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing is expected to listen on port 1 of the loopback address. The client is still created,
// with an empty account, and the connection error surfaces only when a token is requested.
TEST(MetadataSource, AnAbsentServerFailsClearlyAndLeavesNoAccount) {
  upstream::testing::TestClient io;
  auto client = MetadataClient(io, "127.0.0.1:1");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Describe().kind, "metadata");
  EXPECT_EQ(client->Describe().account, "");
  auto token = GetToken(io, *client);
  ASSERT_FALSE(token.ok());
  // Only the start of the message and the connection error are pinned; the text around the latter
  // may vary.
  EXPECT_THAT(token.error().message(),
              StartsWith("failed to get access token: metadata server: cannot fetch token: Get "
                         "\"http://127.0.0.1:1/computeMetadata/v1/instance/service-accounts/"
                         "default/token?scopes="));
  EXPECT_THAT(token.error().message(), HasSubstr("Couldn't connect to server"));
}

}  // namespace
}  // namespace relay::auth::test
