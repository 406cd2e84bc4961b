/*
 * Checks when the signing keys are fetched, kept and replaced, by verifying tokens through a
 * Harness and counting the requests that reach its fake transport. Time passes only when a test
 * advances the clock, so both sides of each limit can be tested to the second. To make the keys be
 * consulted again, the tests present a token with another key, algorithm or subject, since one
 * already allowed may be answered from a cache. The last test covers the parsing of the max-age
 * directive alone.
 */
#include "signin/key_set_cache.h"

#include <gtest/gtest.h>

#include "signin/fetch.h"
#include "signin_test_util.h"

namespace relay::signin::test {
namespace {

using Outcome = Decision::Outcome;
using namespace std::chrono_literals;

// The subject is the key's own id, so the user in a decision tells which key signed the token.
std::string TokenFor(const SigningKey& key, std::string_view alg = "RS256") {
  return Harness::Token(key, alg, Harness::Claims(key.kid()));
}

TEST(KeySetCache, AnUnknownKidFetchesAgainAtMostOnceIn30Seconds) {
  Harness h;
  const Keys& k = Keys::Get();
  ASSERT_EQ(h.Verify(TokenFor(k.rsa)).outcome, Outcome::kAllowed);
  ASSERT_EQ(h.Fetches(kJwksUrl), 1u);

  // rsa-2 is not published yet: one more fetch (30 s after the first), then none for 30 s.
  h.Advance(30s);
  Decision d = h.Verify(TokenFor(k.rsa2));
  EXPECT_EQ(d.reason, "unknown signing key");
  EXPECT_EQ(h.Fetches(kJwksUrl), 2u);
  h.SetKeySet({k.rsa2.Jwk("RS256")});  // rotated: rsa-1 gone, rsa-2 in
  h.Advance(29s);
  // rsa-2 is published by now, but only 29 s have passed since the second fetch, so it is still
  // refused without a request.
  EXPECT_EQ(h.Verify(TokenFor(k.rsa2)).reason, "unknown signing key");
  EXPECT_EQ(h.Fetches(kJwksUrl), 2u);

  // Completes the 30 s; the limit is inclusive, so the next unknown key fetches again.
  h.Advance(1s);
  d = h.Verify(TokenFor(k.rsa2));
  EXPECT_EQ(d.outcome, Outcome::kAllowed);
  EXPECT_EQ(d.user, "rsa-2");
  // No time passes after this third fetch, so the check that follows has to be answered from the
  // new set.
  EXPECT_EQ(h.Fetches(kJwksUrl), 3u);
  // The retired key is gone with the old set (its token was not cached under this one).
  EXPECT_EQ(h.Verify(Harness::Token(k.rsa, "RS256", Harness::Claims("other"))).reason,
            "unknown signing key");
}

TEST(KeySetCache, AFailedFetchKeepsTheKeysHeld) {
  Harness h;
  const Keys& k = Keys::Get();
  ASSERT_EQ(h.Verify(TokenFor(k.rsa)).outcome, Outcome::kAllowed);
  h.SetKeySetReply(testing::Reply(503, "down"));
  // Only the steady clock moves, so the tokens, which expire an hour after kNow, stay valid.
  h.Advance(2h);  // past the max-age: fetched again, and that fails
  EXPECT_EQ(h.Verify(TokenFor(k.p256, "ES256")).outcome, Outcome::kAllowed);
  EXPECT_EQ(h.Fetches(kJwksUrl), 2u);
  h.SetKeySetReply(testing::Fail(upstream::Stage::kExchange, "connection refused"));
  // Steps past the 30 s pause after the failed fetch, so that each round makes exactly one more
  // attempt.
  h.Advance(31s);
  EXPECT_EQ(h.Verify(TokenFor(k.p384, "ES384")).outcome, Outcome::kAllowed);
  EXPECT_EQ(h.Fetches(kJwksUrl), 3u);
  // A key set that is no key set is a failure too.
  h.SetKeySetReply(testing::Reply(200, R"({"keys":[{"kty":"oct","k":"c2VjcmV0"}]})"));
  h.Advance(31s);
  // PS256 uses the same RSA key as the first token but makes a different token, so the held keys
  // are really needed.
  EXPECT_EQ(h.Verify(TokenFor(k.rsa, "PS256")).outcome, Outcome::kAllowed);
  EXPECT_EQ(h.Fetches(kJwksUrl), 4u);
}

TEST(KeySetCache, MaxAgeIsClampedBetweenFiveMinutesAndADay) {
  struct {
    const char* cache_control;
    // 10 s is raised to 300 s, 1200 s stays, 9999999 s is cut to 86400 s, and a header without
    // max-age gets 300 s.
    std::chrono::seconds fresh_for;
  } cases[] = {
      {"max-age=10", 300s},
      {"public, max-age=1200, must-revalidate", 1200s},
      {"max-age=9999999", 86400s},
      {"no-store", 300s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache_control);
    Harness h;
    h.SetMaxAge(c.cache_control);
    const std::string token = TokenFor(Keys::Get().rsa);
    ASSERT_EQ(h.Verify(TokenFor(Keys::Get().p256, "ES256")).outcome, Outcome::kAllowed);
    // One second before the limit the held set still serves; at the limit itself it is fetched
    // again.
    h.Advance(c.fresh_for - 1s);
    ASSERT_EQ(h.Verify(token).outcome, Outcome::kAllowed);
    EXPECT_EQ(h.Fetches(kJwksUrl), 1u);
    h.Advance(1s);
    ASSERT_EQ(h.Verify(TokenFor(Keys::Get().p384, "ES384")).outcome, Outcome::kAllowed);
    EXPECT_EQ(h.Fetches(kJwksUrl), 2u);
  }
}

TEST(KeySetCache, WithoutAKeySetNothingVerifies) {
  Harness h;
  h.SetKeySetReply(testing::Reply(404, "gone"));
  const Decision d = h.Verify(TokenFor(Keys::Get().rsa));
  // With no keys at all the token cannot be judged, which is a different outcome from a key that
  // the set lacks.
  EXPECT_EQ(d.outcome, Outcome::kUnavailable);
  EXPECT_EQ(d.reason, "signing keys unavailable");
}

TEST(KeySetCache, TheKeySetUrlComesFromTheDiscoveryDocumentOnce) {
  Settings settings = Harness::DefaultSettings();
  // With no key set URL configured, the verifier has to learn it from the discovery document.
  settings.keys.jwks_url.clear();
  settings.keys.discovery_url = std::string(kIssuer) + "/.well-known/openid-configuration";
  Harness h(settings);
  ASSERT_EQ(h.Verify(TokenFor(Keys::Get().rsa)).outcome, Outcome::kAllowed);
  h.Advance(2h);
  ASSERT_EQ(h.Verify(TokenFor(Keys::Get().p256, "ES256")).outcome, Outcome::kAllowed);
  // The second fetch of the keys reuses the URL learned before the first.
  EXPECT_EQ(h.Fetches(settings.keys.discovery_url), 1u);
  EXPECT_EQ(h.Fetches(kJwksUrl), 2u);
}

TEST(KeySetCache, StartFetchesInTheBackgroundAndRetries) {
  Settings settings = Harness::DefaultSettings();
  settings.timing.first_retry = 10ms;
  Harness h(settings);
  int replies = 0;
  h.transport.SetResponder([&](const upstream::Request&) {
    // The first two requests fail and the third succeeds, so exactly three are expected.
    return ++replies < 3 ? testing::Reply(500, "not yet")
                         : testing::Reply(200, json{{"keys", {Keys::Get().rsa.Jwk()}}}.dump());
  });
  h.verifier->Start(h.io.get_executor());
  h.io.run_for(10s);  // bounded; the retries wait 10 ms, then 20 ms
  EXPECT_EQ(h.transport.request_count(), 3u);
  EXPECT_EQ(h.Verify(TokenFor(Keys::Get().rsa)).outcome, Outcome::kAllowed);
  // The count is unchanged because the verification uses the keys that the background fetch left.
  EXPECT_EQ(h.transport.request_count(), 3u);
}

TEST(MaxAge, ReadsTheDirective) {
  EXPECT_EQ(MaxAge("max-age=600"), 600);
  EXPECT_EQ(MaxAge("public, MAX-AGE=\"60\""), 60);
  // s-maxage is a directive of its own and must not be matched by the end of its name.
  EXPECT_EQ(MaxAge("s-maxage=5, max-age=7"), 7);
  // A negative or malformed number counts as no directive, not as 0 or as the leading 12.
  EXPECT_EQ(MaxAge("max-age=-1"), std::nullopt);
  EXPECT_EQ(MaxAge("max-age=12x"), std::nullopt);
  EXPECT_EQ(MaxAge("no-cache"), std::nullopt);
}

}  // namespace
}  // namespace relay::signin::test
