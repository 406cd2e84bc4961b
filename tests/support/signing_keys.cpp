/*
 * Generates RSA and EC key pairs, publishes their public halves as JWK or PEM, and signs JWTs with
 * them through OpenSSL. A token is built by encoding header and claims, signing that exact text,
 * and appending the encoded signature. OpenSSL's representations are converted on the way out: big
 * numbers become big-endian bytes, and EC signatures become the fixed-width form JOSE uses. The
 * curve name stored with an EC key determines those widths.
 */
#include "support/signing_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include "auth/encoding.h"

namespace relay::testing {
namespace {

// Returns the number big-endian, with zeros in front up to at least pad_to bytes: a coordinate
// that fits in 31 bytes gets one zero byte for a width of 32. With pad_to 0 the shortest form
// results, so an exponent of 65537 gives the three bytes 01 00 01.
std::string BnBytes(const EVP_PKEY* key, const char* name, size_t pad_to) {
  // Starting from null makes OpenSSL allocate the number, which this function then has to free.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("no key parameter");
  std::string out(std::max(pad_to, static_cast<size_t>(BN_num_bytes(bn))), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

// Only the ending matters, so RS384, PS384 and ES384 share a digest. Any other name, including an
// empty one, gets SHA-256.
const EVP_MD* DigestFor(std::string_view alg) {
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return EVP_sha256();
}

}  // namespace

std::string Base64Url(std::string_view bytes) { return auth::Base64UrlEncode(bytes); }

// Takes ownership of key, which is released with EVP_PKEY_free. A null from a failed generation
// ends in an exception, so a constructed object holds a key.
SigningKey::SigningKey(std::string kid, EVP_PKEY* key, bool ec, std::string crv)
    : kid_(std::move(kid)), key_(key, EVP_PKEY_free), ec_(ec), crv_(std::move(crv)) {
  if (key == nullptr) throw std::runtime_error("key generation failed");
}

SigningKey SigningKey::Rsa(std::string kid, int bits) {
  return SigningKey(std::move(kid), EVP_RSA_gen(static_cast<unsigned int>(bits)), false, "");
}

SigningKey SigningKey::Ec(std::string kid, std::string_view crv) {
  // Any name but P-384 produces a P-256 key, while crv_ keeps the name passed in and Jwk reports
  // it.
  const char* group = crv == "P-384" ? "P-384" : "P-256";
  return SigningKey(std::move(kid), EVP_EC_gen(group), true, std::string(crv));
}

nlohmann::json SigningKey::Jwk(std::string_view alg) const {
  nlohmann::json jwk;
  jwk["kid"] = kid_;
  jwk["use"] = "sig";
  if (!alg.empty()) jwk["alg"] = std::string(alg);
  if (ec_) {
    // Coordinates have the full field width, 384 / 8 = 48 or 256 / 8 = 32 bytes, even when their
    // leading bytes are zero.
    const size_t size = crv_ == "P-384" ? 48 : 32;
    jwk["kty"] = "EC";
    jwk["crv"] = crv_;
    jwk["x"] = Base64Url(BnBytes(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, size));
    jwk["y"] = Base64Url(BnBytes(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, size));
  } else {
    jwk["kty"] = "RSA";
    jwk["n"] = Base64Url(BnBytes(key_.get(), OSSL_PKEY_PARAM_RSA_N, 0));
    jwk["e"] = Base64Url(BnBytes(key_.get(), OSSL_PKEY_PARAM_RSA_E, 0));
  }
  return jwk;
}

std::string SigningKey::PublicPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key_.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before the BIO is freed.
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string SigningKey::Sign(std::string_view alg, std::string_view input) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx, &pctx, DigestFor(alg), nullptr, key_.get());
  if (alg.starts_with("PS")) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    // The JOSE PS algorithms require a salt as long as the digest, for example 32 bytes with
    // SHA-256.
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // The first call only asks for the maximum size. The second signs and stores the actual length,
  // which can be smaller for DER-encoded EC signatures, hence the resize.
  EVP_DigestSign(ctx, nullptr, &size, in, input.size());
  std::string sig(size, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size, in, input.size());
  sig.resize(size);
  EVP_MD_CTX_free(ctx);
  if (!ec_) return sig;
  // DER to r || s.
  const auto* der = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size()));
  // The DER integers vary in length, but JOSE wants r and s each padded to half the result: 32 +
  // 32 = 64 bytes for P-256, 48 + 48 = 96 for P-384.
  const int half = crv_ == "P-384" ? 48 : 32;
  std::string jose(static_cast<size_t>(2 * half), '\0');
  auto* out = reinterpret_cast<unsigned char*>(jose.data());
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed), out, half);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed), out + half, half);
  ECDSA_SIG_free(parsed);
  return jose;
}

// The signature bytes are encoded as given and not checked against the header or claims, so it
// also builds tokens with a foreign or empty signature.
std::string MakeJwtSigned(const nlohmann::json& header, const nlohmann::json& claims,
                          std::string_view signature) {
  return Base64Url(header.dump()) + "." + Base64Url(claims.dump()) + "." + Base64Url(signature);
}

std::string MakeJwt(const nlohmann::json& header, const nlohmann::json& claims,
                    const SigningKey& key) {
  const std::string input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
  // Without "alg" in the header the signature is made as for RS256, and the header itself stays
  // without it.
  return input + "." + Base64Url(key.Sign(header.value("alg", "RS256"), input));
}

// Returns the 32 raw digest bytes, not hex or Base64, so the result can go straight into
// MakeJwtSigned.
std::string HmacSha256(std::string_view secret, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

// Uses the wall clock because JWT time claims count seconds since the Unix epoch; a steady clock
// has no such fixed origin.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace relay::testing
