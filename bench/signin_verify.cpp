// The cost of verifying a viewer's token: one uncached verification (parse, signature, claims)
// per algorithm, and the cached path every later request with the same token takes.
//
//   build/release/bench/signin_verify_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "signin/claims.h"
#include "signin/jwk.h"
#include "signin/jwt.h"
#include "signin/signature.h"
#include "signin/verified_cache.h"
#include "support/signing_keys.h"

namespace {

using relay::testing::SigningKey;

constexpr char kIssuer[] = "https://accounts.example.org";
constexpr char kAudience[] = "viewer-client-id";

// The two halves must come from one key: the token names its key by `kid`, and `Verify` looks that
// name up in `keys`.
struct Fixture {
  std::string token;
  relay::signin::KeySet keys;
};

// Signs the token and publishes the matching key from the same `key` and `alg`, so that the
// look-ups in `Verify` find what they need.
Fixture Make(const SigningKey& key, const char* alg) {
  // Read once, so the token's `exp` lies 3600 seconds after the fixture is built, however many
  // iterations follow.
  const int64_t now = relay::testing::NowSeconds();
  const nlohmann::json claims = {{"iss", kIssuer},         {"aud", kAudience},
                                 {"sub", "1076915035000"}, {"email", "ann@example.org"},
                                 {"hd", "example.org"},    {"iat", now},
                                 {"exp", now + 3600}};
  Fixture f;
  f.token =
      relay::testing::MakeJwt({{"alg", alg}, {"kid", key.kid()}, {"typ", "JWT"}}, claims, key);
  // The inner braces make "keys" a JSON array of one key. The set goes through its text form and
  // `ParseKeySet`, outside the timed loop.
  const nlohmann::json set = {{"keys", {key.Jwk(alg)}}};
  f.keys = std::move(relay::signin::ParseKeySet(set.dump())).value();
  return f;
}

// Everything an uncached request costs once the key set is held.
void Verify(benchmark::State& state, const Fixture& f) {
  relay::signin::ClaimRules rules;
  rules.issuer = kIssuer;
  rules.audiences = {kAudience};
  // These rules mirror the claims that `Make` writes; changing `hd`, the issuer or the audience in
  // one place only makes the iterations end in "token refused".
  rules.required = {{"hd", {"example.org"}}};
  for (auto _ : state) {
    auto jwt = relay::signin::ParseJwt(f.token);
    // Both look-ups use what the token's own header names, so the algorithm and the key are found
    // anew in each iteration, as part of the measured cost.
    const relay::signin::Algorithm* alg = relay::signin::FindAlgorithm(jwt->alg);
    const relay::signin::Jwk* jwk = f.keys.Find(jwt->kid);
    // `&&` puts the fit check first: a key that does not suit the algorithm never reaches the
    // signature check.
    bool ok =
        relay::signin::KeyFits(*alg, *jwk) &&
        relay::signin::VerifySignature(*alg, jwk->key.get(), jwt->signing_input, jwt->signature);
    auto check = relay::signin::CheckClaims(jwt->claims, rules, std::chrono::system_clock::now());
    ok = ok && check.verdict == relay::signin::ClaimCheck::Verdict::kAccepted;
    // Reports the run as an error, so that the time of a refused token is not taken for the cost
    // of a successful verification.
    if (!ok) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(check);
  }
}

void BM_VerifyRS256(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the key and token are then made only once.
  static const Fixture f = Make(SigningKey::Rsa("rsa-1"), "RS256");
  Verify(state, f);
}
void BM_VerifyPS256(benchmark::State& state) {
  // The same kind of RSA key as for RS256, so the two results differ by the signature scheme and
  // not by the key type.
  static const Fixture f = Make(SigningKey::Rsa("rsa-1"), "PS256");
  Verify(state, f);
}
void BM_VerifyES256(benchmark::State& state) {
  static const Fixture f = Make(SigningKey::Ec("ec-1", "P-256"), "ES256");
  Verify(state, f);
}
void BM_VerifyES384(benchmark::State& state) {
  // ES384 is defined for the P-384 curve, as ES256 is for P-256, so curve and algorithm change
  // together.
  static const Fixture f = Make(SigningKey::Ec("ec-2", "P-384"), "ES384");
  Verify(state, f);
}

// A token verified before: its digest looked up among 10,000 cached tokens.
void BM_CachedToken(benchmark::State& state) {
  static const Fixture f = Make(SigningKey::Rsa("rsa-1"), "RS256");
  relay::signin::VerifiedCache cache(10'000);
  // One reading serves the inserts and the timed look-ups, so the loop does not pay for the clock
  // and no entry ages during the run.
  const int64_t now = relay::testing::NowSeconds();
  // 9,999 other tokens and the measured one add up to the 10,000 given to the cache.
  for (int i = 0; i < 9'999; ++i) {
    cache.Insert("other-token-" + std::to_string(i), "user", now + 3600, now);
  }
  cache.Insert(f.token, "ann@example.org", now + 3600, now);
  for (auto _ : state) {
    auto user = cache.Find(f.token, now);
    if (!user) state.SkipWithError("not cached");
    benchmark::DoNotOptimize(user);
  }
}

BENCHMARK(BM_VerifyRS256);
BENCHMARK(BM_VerifyPS256);
BENCHMARK(BM_VerifyES256);
BENCHMARK(BM_VerifyES384);
BENCHMARK(BM_CachedToken);

}  // namespace

BENCHMARK_MAIN();
