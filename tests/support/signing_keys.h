#pragma once

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace relay::testing {

// A signing key made fresh with OpenSSL for a test, as an identity provider holds it.
class SigningKey {
 public:
  static SigningKey Rsa(std::string kid, int bits = 2048);
  static SigningKey Ec(std::string kid, std::string_view crv);  // "P-256" or "P-384"

  const std::string& kid() const { return kid_; }
  // The public key as a JWK; "alg" is named when not empty.
  nlohmann::json Jwk(std::string_view alg = "") const;
  // The public key as PEM (SubjectPublicKeyInfo).
  std::string PublicPem() const;
  // The signature of `input` for `alg` (RS256/384/512, PS256, ES256/384), in the JOSE form.
  std::string Sign(std::string_view alg, std::string_view input) const;

 private:
  SigningKey(std::string kid, EVP_PKEY* key, bool ec, std::string crv);
  std::string kid_;
  std::shared_ptr<EVP_PKEY> key_;
  bool ec_ = false;
  std::string crv_;
};

// base64url without padding.
std::string Base64Url(std::string_view bytes);

// A compact JWS of `header` and `claims` signed by `key` with header["alg"].
std::string MakeJwt(const nlohmann::json& header, const nlohmann::json& claims,
                    const SigningKey& key);
// The same with the given signature bytes (for alg "none" and forged tokens).
std::string MakeJwtSigned(const nlohmann::json& header, const nlohmann::json& claims,
                          std::string_view signature);
// HMAC-SHA256 of `input` with `secret` (for the algorithm-confusion case).
std::string HmacSha256(std::string_view secret, std::string_view input);

// Seconds since the epoch, now.
int64_t NowSeconds();

}  // namespace relay::testing
