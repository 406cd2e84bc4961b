#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace relay::testing {

// A JWS in compact form, taken apart.
struct DecodedJwt {
  nlohmann::json header;
  nlohmann::json claims;
  std::string signing_input;  // "<header>.<claims>" as sent
  std::string signature;      // raw bytes
};

// Splits and decodes a compact JWT (base64url without padding, JSON objects); no verification.
Result<DecodedJwt> DecodeJwt(std::string_view jwt);

// Decodes the JWT and checks its RSASSA-PKCS1-v1_5 SHA-256 signature against the public key
// (PEM, SubjectPublicKeyInfo). Fails when the header's "alg" is not "RS256".
Result<DecodedJwt> VerifyRs256Jwt(std::string_view jwt, std::string_view public_key_pem);

// Key material made fresh for a test.
struct RsaKeyPair {
  std::string private_pkcs8_pem;  // -----BEGIN PRIVATE KEY-----
  std::string private_pkcs1_pem;  // -----BEGIN RSA PRIVATE KEY-----
  std::string private_pkcs8_der;
  std::string public_pem;  // -----BEGIN PUBLIC KEY-----
};
RsaKeyPair GenerateRsaKeyPair(int bits = 2048);
// A P-256 key as PKCS #8 PEM.
std::string GenerateEcPrivateKeyPem();

// Signs `claims` as an RS256 JWT with the PKCS #8 PEM key (for token-service stand-ins that
// hand out ID tokens).
std::string SignRs256Jwt(const nlohmann::json& claims, std::string_view private_key_pem);

}  // namespace relay::testing
