#include "signin/verifier.h"

#include <gtest/gtest.h>

#include <functional>

#include "signin/texts.h"
#include "signin_test_util.h"

namespace relay::signin::test {
namespace {

using Outcome = Decision::Outcome;
using testing::Base64Url;
using testing::HmacSha256;
using testing::MakeJwtSigned;

struct Case {
  const char* name;
  std::function<std::string()> token;
  Outcome outcome;
  std::string reason;  // for refusals
  std::string user;    // for kAllowed
};

std::string Signed(const SigningKey& key, std::string_view alg,
                   const std::function<void(json&)>& edit = {}) {
  json claims = Harness::Claims();
  if (edit) edit(claims);
  return Harness::Token(key, alg, claims);
}

// Every case verified against the default rules and the key set {rsa-1, ec-256, ec-384}.
TEST(Verifier, TokensAndWhatTheyAreWorth) {
  const Keys& k = Keys::Get();
  const std::string pem = k.rsa.PublicPem();
  const Case cases[] = {
      {"RS256", [&] { return Signed(k.rsa, "RS256"); }, Outcome::kAllowed, "", "user-1"},
      {"RS384", [&] { return Signed(k.rsa, "RS384"); }, Outcome::kAllowed, "", "user-1"},
      {"RS512", [&] { return Signed(k.rsa, "RS512"); }, Outcome::kAllowed, "", "user-1"},
      {"PS256", [&] { return Signed(k.rsa, "PS256"); }, Outcome::kAllowed, "", "user-1"},
      {"ES256", [&] { return Signed(k.p256, "ES256"); }, Outcome::kAllowed, "", "user-1"},
      {"ES384", [&] { return Signed(k.p384, "ES384"); }, Outcome::kAllowed, "", "user-1"},
      {"email names the user",
       [&] { return Signed(k.rsa, "RS256", [](json& c) { c["email"] = "ann@example.org"; }); },
       Outcome::kAllowed, "", "ann@example.org"},
      {"audience list holding ours",
       [&] { return Signed(k.rsa, "RS256", [](json& c) {
               c["aud"] = {"other", kAudience};
             }); },
       Outcome::kAllowed, "", "user-1"},
      {"expired within the leeway",
       [&] { return Signed(k.rsa, "RS256", [](json& c) { c["exp"] = kNow - 50; }); },
       Outcome::kAllowed, "", "user-1"},
      {"no token", [] { return std::string(); }, Outcome::kNoToken, "no token", ""},
      {"expired", [&] { return Signed(k.rsa, "RS256", [](json& c) { c["exp"] = kNow - 61; }); },
       Outcome::kInvalid, "token expired", ""},
      {"no exp", [&] { return Signed(k.rsa, "RS256", [](json& c) { c.erase("exp"); }); },
       Outcome::kInvalid, "token has no expiry", ""},
      {"exp a text", [&] { return Signed(k.rsa, "RS256", [](json& c) { c["exp"] = "tomorrow"; }); },
       Outcome::kInvalid, "malformed claim: exp", ""},
      {"not yet valid",
       [&] { return Signed(k.rsa, "RS256", [](json& c) { c["nbf"] = kNow + 61; }); },
       Outcome::kInvalid, "token not yet valid", ""},
      {"issued in the future",
       [&] { return Signed(k.rsa, "RS256", [](json& c) { c["iat"] = kNow + 61; }); },
       Outcome::kInvalid, "token issued in the future", ""},
      {"wrong issuer",
       [&] {
         return Signed(k.rsa, "RS256",
                       [](json& c) { c["iss"] = "https://accounts.example.test/"; });
       },
       Outcome::kInvalid, "wrong issuer", ""},
      {"wrong audience",
       [&] { return Signed(k.rsa, "RS256", [](json& c) { c["aud"] = "someone-else"; }); },
       Outcome::kInvalid, "wrong audience", ""},
      {"audience list without ours",
       [&] { return Signed(k.rsa, "RS256", [](json& c) {
               c["aud"] = {"a", "b"};
             }); },
       Outcome::kInvalid, "wrong audience", ""},
      {"alg none, empty signature",
       [&] {
         return Base64Url(json{{"alg", "none"}}.dump()) + "." +
                Base64Url(Harness::Claims().dump()) + ".";
       },
       Outcome::kInvalid, "malformed token", ""},
      {"alg none with a signature",
       [&] {
         return MakeJwtSigned({{"alg", "none"}, {"kid", "rsa-1"}}, Harness::Claims(), "x");
       },
       Outcome::kInvalid, "unsupported algorithm", ""},
      {"HS256 keyed with the public key",
       [&] {
         const json header = {{"alg", "HS256"}, {"kid", "rsa-1"}};
         const std::string input =
             Base64Url(header.dump()) + "." + Base64Url(Harness::Claims().dump());
         return input + "." + Base64Url(HmacSha256(pem, input));
       },
       Outcome::kInvalid, "unsupported algorithm", ""},
      {"RSA algorithm naming an EC key",
       [&] {
         return MakeJwt({{"alg", "RS256"}, {"kid", "ec-256"}}, Harness::Claims(), k.rsa);
       },
       Outcome::kInvalid, "signing key does not fit the algorithm", ""},
      {"ES256 naming the P-384 key",
       [&] {
         return MakeJwt({{"alg", "ES256"}, {"kid", "ec-384"}}, Harness::Claims(), k.p256);
       },
       Outcome::kInvalid, "signing key does not fit the algorithm", ""},
      {"signed by another key",
       [&] {
         return MakeJwt({{"alg", "RS256"}, {"kid", "rsa-1"}}, Harness::Claims(), k.rsa2);
       },
       Outcome::kInvalid, "bad signature", ""},
      {"claims changed after signing",
       [&] {
         std::string t = Signed(k.rsa, "RS256");
         const size_t a = t.find('.'), b = t.rfind('.');
         json c = Harness::Claims("admin");
         return t.substr(0, a + 1) + Base64Url(c.dump()) + t.substr(b);
       },
       Outcome::kInvalid, "bad signature", ""},
      {"ES256 signature of the wrong size",
       [&] {
         std::string t = Signed(k.p256, "ES256");
         return t.substr(0, t.rfind('.') + 1) + Base64Url(std::string(63, '\x01'));
       },
       Outcome::kInvalid, "bad signature", ""},
      {"unknown kid",
       [&] {
         return MakeJwt({{"alg", "RS256"}, {"kid", "rsa-2"}}, Harness::Claims(), k.rsa2);
       },
       Outcome::kInvalid, "unknown signing key", ""},
      {"no kid with several keys",
       [&] {
         return MakeJwt({{"alg", "RS256"}}, Harness::Claims(), k.rsa);
       },
       Outcome::kInvalid, "unknown signing key", ""},
      {"bad base64",
       [&] {
         std::string t = Signed(k.rsa, "RS256");
         t[3] = '+';
         return t;
       },
       Outcome::kInvalid, "malformed token", ""},
      {"two parts",
       [&] {
         std::string t = Signed(k.rsa, "RS256");
         return t.substr(0, t.rfind('.'));
       },
       Outcome::kInvalid, "malformed token", ""},
      {"four parts", [&] { return Signed(k.rsa, "RS256") + ".e30"; }, Outcome::kInvalid,
       "malformed token", ""},
      {"huge header",
       [&] {
         return MakeJwt({{"alg", "RS256"}, {"kid", "rsa-1"}, {"pad", std::string(3000, 'a')}},
                        Harness::Claims(), k.rsa);
       },
       Outcome::kInvalid, "token too large", ""},
      {"huge token",
       [&] { return Signed(k.rsa, "RS256", [](json& c) { c["pad"] = std::string(20000, 'a'); }); },
       Outcome::kInvalid, "token too large", ""},
      {"claims not JSON",
       [&] {
         return Base64Url(json{{"alg", "RS256"}, {"kid", "rsa-1"}}.dump()) + "." +
                Base64Url("{\"sub\":") + "." + Base64Url("sig");
       },
       Outcome::kInvalid, "malformed token", ""},
      {"header a JSON array",
       [&] { return Base64Url("[1]") + "." + Base64Url("{}") + "." + Base64Url("sig"); },
       Outcome::kInvalid, "malformed token", ""},
      {"crit header",
       [&] {
         return MakeJwt({{"alg", "RS256"}, {"kid", "rsa-1"}, {"crit", {"b64"}}}, Harness::Claims(),
                        k.rsa);
       },
       Outcome::kInvalid, "unsupported token header", ""},
  };
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = h.Verify(c.token());
    EXPECT_EQ(d.outcome, c.outcome);
    if (c.outcome == Outcome::kAllowed) {
      EXPECT_EQ(d.user, c.user);
    } else {
      EXPECT_EQ(d.reason, c.reason);
    }
  }
}

TEST(Verifier, RequiredClaimsWithValuesAndLists) {
  Settings settings = Harness::DefaultSettings();
  settings.rules.required = {
      {"hd", {"example.org"}}, {"groups", {"radiology", "oncology"}}, {"email_verified", {"true"}}};
  Harness h(settings);
  const Keys& k = Keys::Get();
  auto token = [&](const std::function<void(json&)>& edit) {
    json c = Harness::Claims();
    c["hd"] = "example.org";
    c["groups"] = {"staff", "oncology"};
    c["email_verified"] = true;
    edit(c);
    return Harness::Token(k.rsa, "RS256", c);
  };
  struct {
    const char* name;
    std::function<void(json&)> edit;
    Outcome outcome;
    std::string reason;
  } cases[] = {
      {"all present", [](json&) {}, Outcome::kAllowed, ""},
      {"a text claim for a list of values", [](json& c) { c["groups"] = "radiology"; },
       Outcome::kAllowed, ""},
      {"other domain", [](json& c) { c["hd"] = "example.com"; }, Outcome::kInsufficient,
       "claim not accepted: hd"},
      {"no group accepted", [](json& c) { c["groups"] = {"staff"}; }, Outcome::kInsufficient,
       "claim not accepted: groups"},
      {"groups missing", [](json& c) { c.erase("groups"); }, Outcome::kInsufficient,
       "missing claim: groups"},
      {"false is not true", [](json& c) { c["email_verified"] = false; }, Outcome::kInsufficient,
       "claim not accepted: email_verified"},
      {"a bad token is invalid before its claims count",
       [](json& c) {
         c.erase("hd");
         c["aud"] = "x";
       },
       Outcome::kInvalid, "wrong audience"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = h.Verify(token(c.edit));
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST(Verifier, AVerifiedTokenIsCachedUntilItsExpiry) {
  Harness h;
  const std::string token = Signed(Keys::Get().rsa, "RS256", [](json& c) {
    c["exp"] = kNow + 600;
    c["email"] = "ann@example.org";
  });
  ASSERT_EQ(h.Verify(token).outcome, Outcome::kAllowed);
  EXPECT_EQ(h.verifier->verified().size(), 1u);
  // Served from the cache: the key set going away changes nothing.
  h.SetKeySet({Keys::Get().p256.Jwk()});
  h.Advance(std::chrono::hours(2));
  h.SetKeySetReply(testing::Reply(500, "down"));
  h.AdvanceWall(std::chrono::seconds(600 + 60));
  Decision d = h.Verify(token);
  EXPECT_EQ(d.outcome, Outcome::kAllowed);
  EXPECT_EQ(d.user, "ann@example.org");
  // Past exp and the leeway it is checked again, and refused.
  h.AdvanceWall(std::chrono::seconds(1));
  d = h.Verify(token);
  EXPECT_EQ(d.outcome, Outcome::kInvalid);
  EXPECT_EQ(d.reason, "token expired");
}

TEST(Verifier, RefusedTokensAreNotCached) {
  Harness h;
  const std::string token =
      Signed(Keys::Get().rsa, "RS256", [](json& c) { c["aud"] = "someone-else"; });
  EXPECT_EQ(h.Verify(token).outcome, Outcome::kInvalid);
  EXPECT_EQ(h.Verify(token).outcome, Outcome::kInvalid);
  EXPECT_EQ(h.verifier->verified().size(), 0u);
}

}  // namespace
}  // namespace relay::signin::test
