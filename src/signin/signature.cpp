/*
 * Verifies token signatures with OpenSSL, limited to a fixed table of algorithms. The pieces are
 * meant to be used in order: FindAlgorithm for the token's "alg", KeyFits for the key, then
 * VerifySignature, which does not itself check that the two belong together. ECDSA signatures are
 * converted by JoseToDer on the way.
 */
#include "signin/signature.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <array>
#include <memory>
#include <string>

namespace relay::signin {
namespace {

// FindAlgorithm returns pointers into this table, which stay valid for the whole run. The curve is
// empty for RSA entries, and KeyFits reads it for ECDSA only.
constexpr std::array<Algorithm, 6> kAlgorithms{{
    {"RS256", Algorithm::Kind::kRsaPkcs1, 256, ""},
    {"RS384", Algorithm::Kind::kRsaPkcs1, 384, ""},
    {"RS512", Algorithm::Kind::kRsaPkcs1, 512, ""},
    {"PS256", Algorithm::Kind::kRsaPss, 256, ""},
    {"ES256", Algorithm::Kind::kEcdsa, 256, "P-256"},
    {"ES384", Algorithm::Kind::kEcdsa, 384, "P-384"},
}};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};

const EVP_MD* Digest(int bits) {
  switch (bits) {
    case 256:
      return EVP_sha256();
    case 384:
      return EVP_sha384();
    default:
      return EVP_sha512();
  }
}

// The JOSE form r || s as the DER sequence OpenSSL verifies; empty when it has the wrong size.
std::string JoseToDer(std::string_view jose, int digest_bits) {
  // ES256 signatures are 64 bytes and ES384 ones 96. Any digest but 256 is taken as 48-byte
  // halves, which covers the ECDSA entries of the table.
  const size_t half = digest_bits == 256 ? 32 : 48;
  if (jose.size() != 2 * half) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(jose.data());
  std::unique_ptr<BIGNUM, BnFree> r(BN_bin2bn(bytes, static_cast<int>(half), nullptr));
  std::unique_ptr<BIGNUM, BnFree> s(BN_bin2bn(bytes + half, static_cast<int>(half), nullptr));
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  // Ownership passes only when this call returns 1, so on failure the unique_ptrs still free both
  // numbers.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return {};
  // The signature owns them now.
  (void)r.release();
  (void)s.release();
  // DER integers vary in length, so this first call only measures. The second one writes and
  // advances `out`, which is why it gets a separate pointer.
  const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return {};
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(sig.get(), &out) != size) return {};
  return der;
}

}  // namespace

const Algorithm* FindAlgorithm(std::string_view alg) {
  for (const Algorithm& a : kAlgorithms) {
    if (a.name == alg) return &a;
  }
  return nullptr;
}

bool KeyFits(const Algorithm& alg, const Jwk& jwk) {
  // A key marked "RS256" is refused for PS256, although both use RSA keys.
  if (!jwk.alg.empty() && jwk.alg != alg.name) return false;
  if (alg.kind == Algorithm::Kind::kEcdsa) return jwk.kty == "EC" && jwk.crv == alg.crv;
  return jwk.kty == "RSA";
}

bool VerifySignature(const Algorithm& alg, EVP_PKEY* key, std::string_view input,
                     std::string_view signature) {
  // A refused signature leaves reasons on the thread's OpenSSL error queue, where the TLS
  // connections served by the same thread would find them.
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear_errors;
  // `signature` is made to point into this string, so it is declared out here to last until the
  // final call.
  std::string der;
  if (alg.kind == Algorithm::Kind::kEcdsa) {
    der = JoseToDer(signature, alg.digest_bits);
    if (der.empty()) return false;
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, Digest(alg.digest_bits), nullptr, key) != 1) {
    return false;
  }
  // The padding must be set first, because OpenSSL accepts the other two settings only in PSS
  // mode. The salt must be as long as the digest: 32 bytes for PS256.
  if (alg.kind == Algorithm::Kind::kRsaPss &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, Digest(alg.digest_bits)) <= 0)) {
    return false;
  }
  // OpenSSL can report errors with negative values, which would pass as true, so the result is
  // compared with 1.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1;
}

}  // namespace relay::signin
