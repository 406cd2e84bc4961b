#pragma once

#include <string_view>

#include "signin/jwk.h"

namespace relay::signin {

// A signature algorithm this service accepts. Never "none" and never an HMAC one: a public key
// is no secret, so an HMAC "signed" with it proves nothing.
struct Algorithm {
  enum class Kind { kRsaPkcs1, kRsaPss, kEcdsa };
  std::string_view name;  // "RS256"
  Kind kind;
  int digest_bits;       // 256, 384, 512
  std::string_view crv;  // for ECDSA: the curve the key must be on
};

// The algorithm named by a token header's "alg"; null for any other name.
const Algorithm* FindAlgorithm(std::string_view alg);

// Whether `jwk` may verify `alg`: its type (and curve) fits, and its own "alg", when named,
// is the same.
bool KeyFits(const Algorithm& alg, const Jwk& jwk);

// Checks `signature` (for ECDSA the JOSE form: r and s, each of the curve's size) over `input`.
bool VerifySignature(const Algorithm& alg, EVP_PKEY* key, std::string_view input,
                     std::string_view signature);

}  // namespace relay::signin
