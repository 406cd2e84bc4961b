/*
 * Checks the path from a service account key file to an access token: the client signs a JWT with
 * the file's private key, posts it as a grant and caches the token it gets back. Generated keys
 * stand in the key file, and the tests verify the posted JWT with the matching public key, so the
 * signature is checked along with the claims. Replies are queued before a token is requested.
 * Other tests cover unusable keys and the effect of an ID token on the expiry.
 */
#include "auth/service_account.h"

#include <gtest/gtest.h>

#include "auth/rsa_key.h"
#include "auth/token_request.h"
#include "auth_test_util.h"
#include "support/jwt_verify.h"

namespace relay::auth::test {
namespace {

using relay::testing::DecodeJwt;
using relay::testing::Reply;
using relay::testing::VerifyRs256Jwt;

// Generated on first use and then shared by the tests, because making an RSA key is slow. The
// reference stays valid until the program ends.
const relay::testing::RsaKeyPair& Keys() {
  static const relay::testing::RsaKeyPair keys = relay::testing::GenerateRsaKeyPair();
  return keys;
}

// Leaves out token_uri and audience, so the defaults apply unless a test adds them to the returned
// object.
json ServiceAccount(std::string private_key) {
  return {{"type", "service_account"},
          {"project_id", "proj"},
          {"client_email", "relay@proj.iam.gserviceaccount.com"},
          {"private_key_id", "0123abcd"},
          {"private_key", std::move(private_key)},
          {"universe_domain", "googleapis.com"}};
}

TEST(ServiceAccount, SendsASignedJwtBearerGrantToTheTokenUri) {
  // Both key layouts of the key files in circulation.
  for (const std::string* pem : {&Keys().private_pkcs8_pem, &Keys().private_pkcs1_pem}) {
    // The harness is given a timeout of 7 s, which must show up on the outgoing request below.
    Harness h(std::chrono::seconds(7));
    json file = ServiceAccount(*pem);
    // Serves twice: as the address of the request and, with no audience in the file, as the "aud"
    // claim.
    file["token_uri"] = "https://token.example/v2/token";
    auto client = h.Client(file);
    ASSERT_NE(client, nullptr);
    h.transport.Push(
        Reply(200, R"({"access_token":"ya29.fresh","token_type":"Bearer","expires_in":3599})"));

    auto token = h.Get(*client);
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(token.value(), "ya29.fresh");

    ASSERT_EQ(h.transport.request_count(), 1u);
    const upstream::Request request = h.transport.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://token.example/v2/token");
    EXPECT_EQ(HeaderOf(request, "Content-Type"), "application/x-www-form-urlencoded");
    // Enough to keep an error reply's status; a 2xx body is still held to 1 MiB.
    EXPECT_EQ(request.max_body_bytes, kMaxTokenErrorReadBytes);
    EXPECT_EQ(request.timeout, std::chrono::seconds(7));

    auto form = DecodeForm(request.body);
    // Checked before the lookups by key, because operator[] adds an empty entry for a missing
    // field and would change the size.
    EXPECT_EQ(form.size(), 2u);
    EXPECT_EQ(form["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
    // One public key verifies both rounds, as the two PEM texts hold the same private key.
    auto jwt = VerifyRs256Jwt(form["assertion"], Keys().public_pem);
    ASSERT_TRUE(jwt.ok()) << jwt.error().message();
    EXPECT_EQ(jwt->header, json({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "0123abcd"}}));
    // The JWT is dated 10 s back, so a server whose clock runs slightly behind doesn't see it as
    // issued in the future. With the clock at 1700000000, iat is 1699999990 and exp, an hour after
    // iat, is 1700003590.
    int64_t iat = h.clock.seconds() - 10;
    EXPECT_EQ(jwt->claims, json({{"iss", "relay@proj.iam.gserviceaccount.com"},
                                 {"scope", "https://www.googleapis.com/auth/cloud-platform"},
                                 {"aud", "https://token.example/v2/token"},
                                 {"iat", iat},
                                 {"exp", iat + 3600}}));
    // Unpadded base64url throughout.
    EXPECT_EQ(form["assertion"].find_first_of("=+/"), std::string::npos);
  }
}

// The file has no token_uri, so the request goes to the default endpoint while the claim carries
// the audience.
TEST(ServiceAccount, AudienceOverridesTheAudClaimButNotTheDestination) {
  Harness h;
  json file = ServiceAccount(Keys().private_pkcs8_pem);
  file["audience"] = "https://healthcare.googleapis.com/";
  file["private_key_id"] = "";
  auto client = h.Client(file);
  ASSERT_NE(client, nullptr);
  h.transport.Push(Reply(200, R"({"access_token":"t","expires_in":3600})"));
  ASSERT_TRUE(h.Get(*client).ok());

  const upstream::Request request = h.transport.requests().at(0);
  EXPECT_EQ(request.url, "https://oauth2.googleapis.com/token");
  auto jwt = VerifyRs256Jwt(DecodeForm(request.body)["assertion"], Keys().public_pem);
  ASSERT_TRUE(jwt.ok()) << jwt.error().message();
  EXPECT_EQ(jwt->claims["aud"], "https://healthcare.googleapis.com/");
  EXPECT_EQ(jwt->header, json({{"alg", "RS256"}, {"typ", "JWT"}}));  // no empty "kid"
}

// An unusable key doesn't prevent the client from being built; the error appears at each token
// request, and nothing is sent.
TEST(ServiceAccount, BadKeysPassStartUpAndFailEveryTokenRequest) {
  std::string damaged = Keys().private_pkcs8_pem;
  // Overwrites 24 characters in the middle with 24 others, so the PEM header and footer stay
  // intact and only the base64 between them is broken.
  damaged.replace(damaged.size() / 2, 24, "!!!!not-base64-at-all!!!");
  struct Case {
    std::string key;
    std::string error;
  };
  const std::string kParse =
      "failed to get access token: private key should be a PEM or plain PKCS1 or PKCS8; parse "
      "error: ";
  // The first three keys can't be parsed at all. The last is a well-formed key of the wrong type,
  // which gives a different message.
  const Case cases[] = {
      {damaged, kParse},
      {"", kParse},
      {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", kParse},
      {relay::testing::GenerateEcPrivateKeyPem(),
       "failed to get access token: private key is invalid"},
  };
  for (const Case& c : cases) {
    Harness h;
    auto client = h.Client(ServiceAccount(c.key));
    ASSERT_NE(client, nullptr);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto token = h.Get(*client);
      ASSERT_FALSE(token.ok());
      const std::string& message = token.error().message();
      // Only the beginning is compared, because parse errors end in a detail that depends on the
      // input; the wrong-type message is compared in full below.
      EXPECT_EQ(message.substr(0, c.error.size()), c.error) << message;
      if (c.error != kParse) {
        EXPECT_EQ(message, c.error);
      }
      // Key text must not leak into errors. "MII" is how the base64 of such keys usually begins,
      // and "BEGIN" belongs to the PEM header.
      EXPECT_EQ(message.find("MII"), std::string::npos) << message;
      EXPECT_EQ(message.find("BEGIN"), std::string::npos) << message;
    }
    EXPECT_EQ(h.transport.request_count(), 0u);
  }
}

TEST(RsaPrivateKey, ParsesDerAndPemAndRejectsTrailingBytes) {
  EXPECT_TRUE(RsaPrivateKey::Parse(Keys().private_pkcs8_der).ok());
  EXPECT_TRUE(RsaPrivateKey::Parse(Keys().private_pkcs1_pem).ok());
  // A single extra byte after a complete DER key must make parsing fail, not be ignored.
  EXPECT_FALSE(RsaPrivateKey::Parse(Keys().private_pkcs8_der + "x").ok());
}

TEST(ServiceAccount, AnIdTokenInTheReplySetsTheExpiry) {
  Harness h;
  auto client = h.Client(ServiceAccount(Keys().private_pkcs8_pem));
  ASSERT_NE(client, nullptr);
  // The ID token runs out in 60 s although "expires_in" promises an hour: the ID token counts.
  std::string id_token =
      relay::testing::SignRs256Jwt({{"exp", h.clock.seconds() + 60}}, Keys().private_pkcs8_pem);
  h.transport.Push(Reply(
      200, json({{"access_token", "first"}, {"expires_in", 3600}, {"id_token", id_token}}).dump()));
  h.transport.Push(Reply(200, R"({"access_token":"second","expires_in":3600})"));
  EXPECT_EQ(h.Get(*client).value(), "first");
  // At 49 s the ID token has 11 s left and the cached token is still served; at 51 s only 9 s
  // remain and a new one is fetched.
  h.clock.Advance(std::chrono::seconds(49));
  EXPECT_EQ(h.Get(*client).value(), "first");
  h.clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(h.Get(*client).value(), "second");
  EXPECT_EQ(h.transport.request_count(), 2u);

  // A separate harness, so its queue and cache start empty. An ID token that can't be decoded
  // fails the whole request, even though the reply also holds an access token.
  Harness bad;
  auto other = bad.Client(ServiceAccount(Keys().private_pkcs8_pem));
  ASSERT_NE(other, nullptr);
  bad.transport.Push(Reply(200, R"({"access_token":"x","id_token":"secret-id-token.%%%.sig"})"));
  auto token = bad.Get(*other);
  ASSERT_FALSE(token.ok());
  // The exact match also shows that no part of the ID token is quoted in the message.
  EXPECT_EQ(token.error().message(),
            "failed to get access token: oauth2: cannot fetch token: error decoding JWT token: "
            "the ID token's claims are not base64url");
}

}  // namespace
}  // namespace relay::auth::test
