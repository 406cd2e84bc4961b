// Viewer sign-in through the real binary: tokens from an OpenID provider stand-in (and IAP
// assertions) checked before anything reaches the TLS store stand-in; refusals, records, and
// no token in any output.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/openid_stand_in.h"
#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/signing_keys.h"
#include "support/store_stand_ins.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kServiceToken[] = "ya29.service-token-9d2e";
constexpr char kAudience[] = "viewer-client";
constexpr char kViewer[] = "https://viewer.example.org";
constexpr char kIapIssuer[] = "https://cloud.google.com/iap";
constexpr char kIapAudience[] = "/projects/123456/apps/radiology-prod";

struct TestKeys {
  SigningKey rsa = SigningKey::Rsa("rsa-1");
  SigningKey ec = SigningKey::Ec("ec-1", "P-256");
  static const TestKeys& Get() {
    static const TestKeys keys;
    return keys;
  }
};

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    token_service_.SetResponder([](const RecordedRequest&) { return TokenGrant(kServiceToken); });
    store_.SetResponder([](const RecordedRequest&) {
      Reply r = Reply::Text(200, "[]");
      r.headers = {{"Content-Type", "application/dicom+json"}};
      return r;
    });
    idp_.SetKeys({TestKeys::Get().rsa.Jwk("RS256"), TestKeys::Get().ec.Jwk()});
    sa_ = WriteServiceAccount(dir_, token_service_.Url("/token"));
  }

  // A test that never started a relay has nothing to check. Stopping comes before reading, so that
  // lines written during shutdown are searched as well.
  void TearDown() override {
    if (!relay_) return;
    relay_->Stop();
    relay_->ShowOutputOnFailure();
    // Neither the viewer's tokens nor the service's appear in any output.
    const std::string all = relay_->Stdout() + relay_->Stderr();
    EXPECT_EQ(all.find(kServiceToken), std::string::npos);
    for (const std::string& token : issued_) {
      // A signed token has the form header.payload.signature. For "aaa.bbb.ccc" this line looks
      // for "ccc" and the next for "aaa", so a token that was logged only in part is still found.
      EXPECT_EQ(all.find(token.substr(token.rfind('.') + 1)), std::string::npos);
      EXPECT_EQ(all.find(token.substr(0, token.find('.'))), std::string::npos);
    }
  }

  // The lines are pasted directly below "auth:", so the caller supplies the two-space indentation
  // and the line ends. The viewer's origin is allowed in each configuration made here, which the
  // cross-origin checks depend on.
  void StartRelay(const std::string& auth_lines) {
    relay_.emplace(Relay::Start(
        {.config_yaml = RelayConfigYaml({.store_origin = store_.Origin(),
                                         .credentials_path = sa_,
                                         .top_lines = std::string("allowed_origins: ['") + kViewer +
                                                      "']\nauth:\n" + auth_lines})}));
    ASSERT_TRUE(relay_->listening()) << relay_->Stderr();
  }
  // No jwks_url is given, so the relay has to find the key set through the issuer's discovery
  // document. The audience is a list with the tests' own value in second place, so a match on the
  // first entry alone would not do. Text in the parameter lands right after the required_claims
  // map: four spaces of indentation add a claim, two add another auth setting.
  void StartOidc(const std::string& more = "") {
    StartRelay("  mode: oidc\n  issuer: " + idp_.issuer() + "\n  audience: [other, " + kAudience +
               "]\n  required_claims:\n    hd: example.org\n" + more);
  }

  // Claims that StartOidc's settings accept: the audience is in the list and hd has the required
  // value. The times are taken at each call, issued five seconds ago and valid for an hour. Tests
  // start from this set and change or erase single fields, so that a refusal has one cause.
  json Claims(const std::string& email = "ann@example.org") const {
    const int64_t now = NowSeconds();
    return {{"iss", idp_.issuer()}, {"aud", kAudience},    {"sub", "10769150350006150715113"},
            {"email", email},       {"hd", "example.org"}, {"iat", now - 5},
            {"exp", now + 3600}};
  }
  // The algorithm is passed separately from the key, and the two must fit: RS256 with the RSA key,
  // ES256 with the P-256 one. The key's own kid goes into the header, which is how a verifier
  // picks the key from the set. A copy stays in issued_ for TearDown.
  std::string Token(const json& claims, const SigningKey& key, const std::string& alg) {
    issued_.push_back(MakeJwt({{"alg", alg}, {"kid", key.kid()}, {"typ", "JWT"}}, claims, key));
    return issued_.back();
  }

  // Every extra line must bring its own CRLF, as the one added at the end is the blank line that
  // closes the header. With an empty string the request has just the Host field.
  std::optional<RawReply> Get(const std::string& path, const std::string& extra_lines) {
    return RoundTrip(relay_->port(),
                     "GET " + path + " HTTP/1.1\r\nHost: relay\r\n" + extra_lines + "\r\n");
  }

  std::string dir_ = MakeTempDir("relay-signin-");
  TlsServer token_service_;
  TlsServer store_;
  OpenIdStandIn idp_;
  std::string sa_;
  std::vector<std::string> issued_;
  std::optional<Relay> relay_;
};

TEST_F(SignIn, AValidTokenReachesTheStoreAndTheAuditRecordNamesTheUser) {
  StartOidc();
  const std::string token = Token(Claims(), TestKeys::Get().rsa, "RS256");
  for (int i = 0; i < 3; ++i) {
    // The assertion header is deliberate noise: in oidc mode its malformed value must neither
    // spoil the sign-in nor be passed on.
    auto r = Get("/dicomWeb/studies?limit=1",
                 "Authorization: Bearer " + token + "\r\nX-Goog-IAP-JWT-Assertion: x.y.z\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, "[]");
  }
  ASSERT_EQ(store_.RequestCount(), 3u);
  for (const RecordedRequest& got : store_.Requests()) {
    // The service's own token replaces the viewer's; the proxy's assertion stays here.
    EXPECT_EQ(got.Header("Authorization"), std::string("Bearer ") + kServiceToken);
    EXPECT_EQ(got.Count("Authorization"), 1u);
    EXPECT_FALSE(got.Has("X-Goog-IAP-JWT-Assertion"));
  }
  // Discovery, then the key set, once for all three requests.
  EXPECT_EQ(idp_.DiscoveryFetches(), 1u);
  EXPECT_EQ(idp_.KeySetFetches(), 1u);
  ASSERT_TRUE(relay_->WaitForRecord("API Request", 5s));
  const auto audit = relay_->Records("DICOM Access");
  ASSERT_EQ(audit.size(), 3u);
  // The user is named by the email claim, not by sub.
  EXPECT_EQ(audit[0]["userID"], "ann@example.org");
  // The request also had "?limit=1"; the record holds the path without the query.
  EXPECT_EQ(audit[0]["resource"], "/dicomWeb/studies");
  EXPECT_EQ(audit[0]["status"], 200);
  EXPECT_TRUE(relay_->Records("Access denied").empty());
}

TEST_F(SignIn, RefusalsSayWhyAndCarryTheCrossOriginHeaders) {
  StartOidc();
  const TestKeys& k = TestKeys::Get();
  json expired = Claims();
  // Only exp moves, to an hour ago; iat stays at five seconds ago.
  expired["exp"] = NowSeconds() - 3600;
  json other_domain = Claims();
  other_domain["hd"] = "example.com";
  // Both email and hd are erased, and the expected reason names hd, the claim the configuration
  // requires.
  json no_email = Claims("");
  no_email.erase("email");
  no_email.erase("hd");
  // Nothing can sign for "none", so this token is assembled with a literal signature instead of
  // through Token. Its kid names a published key, which leaves the algorithm as the ground for
  // refusal.
  const json none_header = {{"alg", "none"}, {"kid", "rsa-1"}};
  // The statuses follow one scheme. A request offering no bearer token gets 401 and a bare realm,
  // and another scheme such as Basic counts as offering none. A bearer token that fails
  // verification gets 401 with invalid_token. A token that verifies but whose claims do not meet
  // the configuration gets 403 with insufficient_scope. The order of the rows matters, since the
  // log records are compared with them by index at the end.
  struct {
    const char* name;
    std::string authorization;  // the header's value; empty: none sent
    int status;
    std::string challenge;
    std::string reason;
  } cases[] = {
      {"no token", "", 401, R"(Bearer realm="dicomweb-relay")", "no token"},
      {"another scheme", "Basic dXNlcjpwdw==", 401, R"(Bearer realm="dicomweb-relay")", "no token"},
      {"expired", "Bearer " + Token(expired, k.rsa, "RS256"), 401,
       R"(Bearer realm="dicomweb-relay", error="invalid_token", error_description="token expired")",
       "token expired"},
      {"alg none", "Bearer " + MakeJwtSigned(none_header, Claims(), "sig"), 401,
       R"(Bearer realm="dicomweb-relay", error="invalid_token", error_description="unsupported algorithm")",
       "unsupported algorithm"},
      {"garbage", "Bearer not-a-token", 401,
       R"(Bearer realm="dicomweb-relay", error="invalid_token", error_description="malformed token")",
       "malformed token"},
      {"required claim not accepted", "Bearer " + Token(other_domain, k.ec, "ES256"), 403,
       R"(Bearer realm="dicomweb-relay", error="insufficient_scope", error_description="claim not accepted: hd")",
       "claim not accepted: hd"},
      {"required claim missing", "Bearer " + Token(no_email, k.rsa, "RS256"), 403,
       R"(Bearer realm="dicomweb-relay", error="insufficient_scope", error_description="missing claim: hd")",
       "missing claim: hd"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lines = std::string("Origin: ") + kViewer + "\r\n";
    if (!c.authorization.empty()) lines += "Authorization: " + c.authorization + "\r\n";
    auto r = Get("/dicomWeb/studies/1.2.3/series", lines);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Comparing the whole list also rules out a second challenge header.
    EXPECT_EQ(r->HeaderValues("WWW-Authenticate"), std::vector<std::string>{c.challenge});
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), kViewer);
    EXPECT_EQ(r->Header("Access-Control-Allow-Credentials"), "true");
    // A browser hides WWW-Authenticate from a script of another origin unless it is listed here,
    // so without it the viewer could not read why it was refused.
    EXPECT_EQ(r->Header("Access-Control-Expose-Headers"), "Link, WWW-Authenticate");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    ++n;
    ASSERT_TRUE(relay_->WaitForRecord("API Request", 5s));
  }
  EXPECT_EQ(store_.RequestCount(), 0u);
  EXPECT_TRUE(relay_->Records("DICOM Access").empty());
  const auto denied = relay_->Records("Access denied");
  // One record for each refusal; the sizes must agree before the loop indexes both sequences.
  ASSERT_EQ(denied.size(), n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(denied[i]["level"], "warn");
    EXPECT_EQ(denied[i]["reason"], cases[i].reason);
    EXPECT_EQ(denied[i]["method"], "GET");
    EXPECT_EQ(denied[i]["path"], "/dicomWeb/studies/1.2.3/series");
  }
}

TEST_F(SignIn, HealthReadyAndPreflightsNeedNoToken) {
  StartOidc();
  auto health = Get("/health", "");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto ready = Get("/ready", "");
  ASSERT_TRUE(ready);
  // Readiness may depend on more than sign-in, so the test pins only that a missing token is not
  // the obstacle.
  EXPECT_NE(ready->status, 401);
  // Browsers send preflights without credentials. Asking for a token here would block each
  // cross-origin request that needs a preflight.
  auto preflight = RoundTrip(relay_->port(), std::string("OPTIONS /dicomWeb/studies HTTP/1.1\r\n"
                                                         "Host: relay\r\nOrigin: ") +
                                                 kViewer +
                                                 "\r\nAccess-Control-Request-Method: GET\r\n"
                                                 "Access-Control-Request-Headers: authorization"
                                                 "\r\n\r\n");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Origin"), kViewer);
  // The name was requested in lower case; the reply is compared with the relay's own spelling.
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Headers"), "Authorization");
  EXPECT_FALSE(preflight->HasHeader("WWW-Authenticate"));
  EXPECT_TRUE(relay_->Records("Access denied").empty());
}

TEST_F(SignIn, IapAssertionsSignedWithES256) {
  // No issuer is configured in this mode, yet the assertions below are accepted or refused by
  // their iss claim. The key set address is given outright.
  StartRelay("  mode: iap\n  audience: " + std::string(kIapAudience) +
             "\n  jwks_url: " + idp_.jwks_url() + "\n");
  const int64_t now = NowSeconds();
  json claims = {
      {"iss", kIapIssuer},          {"aud", kIapAudience}, {"sub", "accounts.google.com:1234"},
      {"email", "bob@example.org"}, {"iat", now},          {"exp", now + 600}};
  const std::string assertion = Token(claims, TestKeys::Get().ec, "ES256");
  auto r = Get("/dicomWeb/studies", "X-Goog-IAP-JWT-Assertion: " + assertion + "\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // A bearer token is no assertion.
  auto bearer = Get("/dicomWeb/studies", "Authorization: Bearer " + assertion + "\r\n");
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->status, 401);
  // Key, audience and times stay the same, so the issuer alone accounts for the refusal.
  claims["iss"] = idp_.issuer();
  auto other_issuer =
      Get("/dicomWeb/studies",
          "X-Goog-IAP-JWT-Assertion: " + Token(claims, TestKeys::Get().ec, "ES256") + "\r\n");
  ASSERT_TRUE(other_issuer);
  EXPECT_EQ(other_issuer->status, 401);
  // With jwks_url set there is no need for the discovery document.
  EXPECT_EQ(idp_.DiscoveryFetches(), 0u);

  // Of the three requests, only the one with the accepted assertion was forwarded.
  ASSERT_EQ(store_.RequestCount(), 1u);
  EXPECT_FALSE(store_.Requests()[0].Has("X-Goog-IAP-JWT-Assertion"));
  ASSERT_TRUE(relay_->WaitForRecord("Access denied", 5s));
  const auto audit = relay_->Records("DICOM Access");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["userID"], "bob@example.org");
}

TEST_F(SignIn, KeysUnavailableAtStartUpAreFetchedAgainInTheBackground) {
  // Set before the relay starts, so that its very first fetch fails.
  idp_.SetKeySetMode(OpenIdStandIn::KeySetMode::kFail);
  StartRelay("  mode: oidc\n  issuer: " + idp_.issuer() + "\n  audience: " + kAudience +
             "\n  jwks_url: " + idp_.jwks_url() + "\n");
  ASSERT_TRUE(relay_->WaitForRecord("Signing key fetch failed", 10s));
  const std::string token = Token(Claims(), TestKeys::Get().rsa, "RS256");
  auto refused = Get("/dicomWeb/studies", "Authorization: Bearer " + token + "\r\n");
  ASSERT_TRUE(refused);
  // The token is good but cannot be judged without keys. A 401 would send the viewer back to sign
  // in for nothing; 503 with Retry-After asks it to come back later.
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Retry-After"), "30");

  idp_.SetKeySetMode(OpenIdStandIn::KeySetMode::kServe);
  // No request is sent between the mode change and this wait, so the fetch has to come from the
  // relay's own retrying.
  ASSERT_TRUE(relay_->WaitForRecord("Signing keys fetched", 30s));
  auto r = Get("/dicomWeb/studies", "Authorization: Bearer " + token + "\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const auto failed = relay_->Records("Signing key fetch failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["url"], idp_.jwks_url());
  EXPECT_EQ(idp_.DiscoveryFetches(), 0u);

  // The key set going down afterwards leaves the keys held working.
  idp_.SetKeySetMode(OpenIdStandIn::KeySetMode::kStall);
  // This token is signed with the EC key, unused so far in this test, which shows that the whole
  // set was kept and not just the key that had verified a token.
  auto again = Get("/dicomWeb/studies",
                   "Authorization: Bearer " +
                       Token(Claims("cy@example.org"), TestKeys::Get().ec, "ES256") + "\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(SignIn, SettingsThatCannotWorkStopTheStart) {
  // Started directly rather than through StartRelay, which asserts that the relay listens. Here it
  // is expected to exit, because oidc mode is chosen without an issuer.
  relay_.emplace(Relay::Start({.config_yaml = RelayConfigYaml({.store_origin = store_.Origin(),
                                                               .credentials_path = sa_,
                                                               .top_lines = "auth:\n  mode: oidc\n"
                                                                            "  audience: x\n"}),
                               .wait_until_listening = false}));
  const std::optional<int> status = relay_->process().Wait(20s);
  // Wait yields an optional, so its presence is checked before the value is read.
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(relay_->Stderr().find("'auth.issuer' is required when 'auth.mode' is oidc"),
            std::string::npos)
      << relay_->Stderr();
}

}  // namespace
}  // namespace relay::testing
