#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace relay::auth {

// An RSA private key for RS256 signatures.
class RsaPrivateKey {
 public:
  // A PEM block is unwrapped when there is one, otherwise the bytes are taken as DER; they are
  // tried as PKCS #8 and then as PKCS #1. Errors never quote the key.
  static Result<RsaPrivateKey> Parse(std::string_view pem_or_der);

  // RSASSA-PKCS1-v1_5 with SHA-256.
  Result<std::string> SignSha256(std::string_view data) const;

 private:
  struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  explicit RsaPrivateKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

}  // namespace relay::auth
