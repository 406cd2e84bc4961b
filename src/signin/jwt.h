#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace relay::signin {

// Bounds on a token: far above any real ID token or IAP assertion, small enough that a
// hostile one costs little to refuse.
inline constexpr size_t kMaxTokenBytes = 16 * 1024;
inline constexpr size_t kMaxHeaderBytes = 2 * 1024;  // the header part, encoded

// A compact JWS split and decoded, not yet verified.
// NOLINTNEXTLINE(bugprone-exception-escape): nlohmann::json moves throw only on a broken invariant
struct Jwt {
  nlohmann::json header;      // a JSON object
  nlohmann::json claims;      // a JSON object
  std::string signing_input;  // "<header>.<claims>", as received
  std::string signature;      // raw bytes
  std::string alg;            // header "alg"
  std::string kid;            // header "kid"; empty when absent
};

// Splits and decodes `token`: exactly three base64url parts within the bounds above, a header
// and claims that are JSON objects, a string "alg", a string "kid" when present and no "crit".
// The error is a short description fit for a reply ("malformed token").
Result<Jwt> ParseJwt(std::string_view token);

}  // namespace relay::signin
