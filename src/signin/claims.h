#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace relay::signin {

// A claim the token must carry, and the values that are accepted (one is enough; a list claim
// matches when one of its elements is accepted).
struct RequiredClaim {
  std::string name;
  std::vector<std::string> accepted;
};

// What the claims of a token must say.
struct ClaimRules {
  std::string issuer;                  // "iss", exactly
  std::vector<std::string> audiences;  // "aud" (a text or a list) must hold one of them
  std::vector<RequiredClaim> required;
  std::chrono::seconds leeway{60};  // for exp, nbf and iat
};

// The outcome of checking a token's claims.
struct ClaimCheck {
  enum class Verdict { kAccepted, kInvalid, kInsufficient };
  Verdict verdict = Verdict::kAccepted;
  std::string reason;  // a short text for kInvalid and kInsufficient
  int64_t expiry = 0;  // "exp", seconds since the epoch
  std::string user;    // "email" when it is a text, else "sub"
};

// Checks `claims` at `now`: "exp" present and not past (with the leeway), "nbf" and "iat" not
// in the future beyond it, "iss" and "aud" as the rules say (kInvalid otherwise), then each
// required claim (kInsufficient when missing or not accepted). Time claims must be numbers.
ClaimCheck CheckClaims(const nlohmann::json& claims, const ClaimRules& rules,
                       std::chrono::system_clock::time_point now);

}  // namespace relay::signin
