/*
 * Turns a token into a decision: first the cache of verified tokens, then parsing, the algorithm,
 * the issuer's key, the signature and last the claims. The first step that fails ends the call
 * with its own reason, and claims are judged only once the signature has held. Only an accepted
 * token enters the cache, so a refused one is worked out anew each time.
 */
#include "signin/verifier.h"

#include <utility>

#include "signin/jwt.h"
#include "signin/signature.h"
#include "signin/texts.h"

namespace relay::signin {
namespace {

Decision Refuse(Decision::Outcome outcome, std::string_view reason) {
  return Decision{outcome, std::string(reason), {}};
}

}  // namespace

// The wall clock judges the tokens' times; the steady clock goes to the key-set cache alone.
Verifier::Verifier(const Settings& settings, upstream::Transport& transport,
                   const log::Logger& logger, WallNow wall_now, SteadyNow steady_now)
    : rules_(settings.rules),
      wall_now_(std::move(wall_now)),
      keys_(KeySetCache::Create(transport, logger, settings.keys, settings.timing,
                                std::move(steady_now))),
      verified_(std::make_unique<VerifiedCache>(settings.verified_cache_entries)) {}

// Taken by value so that the coroutine frame owns the text: it is needed again for the insert,
// after the wait for keys.
asio::awaitable<Decision> Verifier::Verify(std::string token) const {
  using Outcome = Decision::Outcome;
  if (token.empty()) co_return Refuse(Outcome::kNoToken, texts::kNoToken);
  // Read once, so the lookup, the claims and the insert agree on the time even if the wait for
  // keys is long.
  const auto now = wall_now_();
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A cached token serves until its expiry, the leeway included, as it would when checked anew.
  if (std::optional<std::string> user = verified_->Find(token, seconds - rules_.leeway.count())) {
    co_return Decision{Outcome::kAllowed, {}, *user};
  }

  Result<Jwt> jwt = ParseJwt(token);
  if (!jwt.ok()) co_return Refuse(Outcome::kInvalid, jwt.error().message());
  const Algorithm* alg = FindAlgorithm(jwt->alg);
  if (alg == nullptr) co_return Refuse(Outcome::kInvalid, texts::kUnsupportedAlgorithm);
  const std::shared_ptr<const KeySet> keys = co_await keys_->KeysFor(jwt->kid);
  // Having no key set at all says nothing about the token, so the outcome differs from that of a
  // key missing from the set.
  if (!keys) co_return Refuse(Outcome::kUnavailable, texts::kKeysUnavailable);
  const Jwk* jwk = keys->Find(jwt->kid);
  if (jwk == nullptr) co_return Refuse(Outcome::kInvalid, texts::kUnknownKey);
  // The token itself names the algorithm, so it must agree with the issuer's key before the two
  // are used together.
  if (!KeyFits(*alg, *jwk)) co_return Refuse(Outcome::kInvalid, texts::kKeyMismatch);
  if (!VerifySignature(*alg, jwk->key.get(), jwt->signing_input, jwt->signature)) {
    co_return Refuse(Outcome::kInvalid, texts::kBadSignature);
  }
  ClaimCheck check = CheckClaims(jwt->claims, rules_, now);
  switch (check.verdict) {
    case ClaimCheck::Verdict::kInvalid:
      co_return Refuse(Outcome::kInvalid, check.reason);
    case ClaimCheck::Verdict::kInsufficient:
      co_return Refuse(Outcome::kInsufficient, check.reason);
    case ClaimCheck::Verdict::kAccepted:
      break;
  }
  // The same shifted time as in the lookup: with expiry 1000 and a leeway of 60, the entry serves
  // up to 1060 and counts as expired from 1061.
  verified_->Insert(token, check.user, check.expiry, seconds - rules_.leeway.count());
  co_return Decision{Outcome::kAllowed, {}, std::move(check.user)};
}

}  // namespace relay::signin
