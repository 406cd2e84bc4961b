#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace relay::signin {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// One public signing key of a key set.
struct Jwk {
  std::string kid;
  std::string kty;  // "RSA" or "EC"
  std::string crv;  // "P-256" or "P-384" for EC; empty for RSA
  std::string alg;  // the key's own "alg"; empty when the set names none
  PkeyPtr key;
};

struct KeySet {
  std::vector<Jwk> keys;

  // The key named `kid`; with an empty `kid`, the only key of a set of one. Null when none.
  const Jwk* Find(std::string_view kid) const;
};

// Reads a JWK set (RFC 7517): {"keys":[...]}. RSA keys (n, e; 2048 to 8192 bits) and EC keys
// on P-256 or P-384 (x, y; the point checked) are kept; keys of other types, for encryption
// ("use" other than "sig") or malformed are left out. Fails when the text is no key set or
// none of its keys is usable.
Result<KeySet> ParseKeySet(std::string_view json_text);

}  // namespace relay::signin
