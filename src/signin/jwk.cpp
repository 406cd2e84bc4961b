/*
 * Turns the JSON text of a key set into OpenSSL public keys and finds them by id. ParseKeySet
 * hands each entry of "keys" to ReadKey, which picks RsaKey or EcKey by "kty"; these decode and
 * check the numbers, and FromParams builds the key. A null or nullopt on that path drops just the
 * one entry, so an unusual key does not spoil the others.
 */
#include "signin/jwk.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "signin/base64url.h"
#include "signin/texts.h"

namespace relay::signin {
namespace {

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// Both ends are accepted. The cost of a verification grows with the modulus, so the upper bound
// limits it.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

// A member that is not a string counts as absent, so get<std::string>() cannot throw a type error
// here. `jwk` must be an object, which ReadKey checks first.
std::optional<std::string> Member(const nlohmann::json& jwk, const char* name) {
  const auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> DecodedMember(const nlohmann::json& jwk, const char* name) {
  std::optional<std::string> text = Member(jwk, name);
  if (!text) return std::nullopt;
  return DecodeBase64Url(*text);
}

// Builds a public key of `type` ("RSA", "EC") from `params`; null when OpenSSL refuses it.
PkeyPtr FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  // PkeyPtr is a shared_ptr, whose type carries no deleter, so PkeyFree has to be passed here.
  // Without it the key would be destroyed with a plain delete.
  return PkeyPtr(raw, PkeyFree{});
}

PkeyPtr RsaKey(const nlohmann::json& jwk) {
  const std::optional<std::string> n = DecodedMember(jwk, "n");
  const std::optional<std::string> e = DecodedMember(jwk, "e");
  // The common exponent 65537 takes three bytes (01 00 01); one longer than eight is refused
  // before any BIGNUM is made.
  if (!n || !e || n->empty() || e->empty() || e->size() > 8) return nullptr;
  const auto* n_bytes = reinterpret_cast<const unsigned char*>(n->data());
  const auto* e_bytes = reinterpret_cast<const unsigned char*>(e->data());
  std::unique_ptr<BIGNUM, BnFree> bn_n(BN_bin2bn(n_bytes, static_cast<int>(n->size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> bn_e(BN_bin2bn(e_bytes, static_cast<int>(e->size()), nullptr));
  if (!bn_n || !bn_e) return nullptr;
  // Counted from the highest set bit, so leading zero bytes add nothing: 256 bytes that start with
  // a zero byte give at most 2040 bits and are refused.
  const int bits = BN_num_bits(bn_n.get());
  // With an exponent of 1 a signature would equal the padded message, and anyone could make one.
  // Zero is refused as even.
  if (bits < kMinRsaBits || bits > kMaxRsaBits || !BN_is_odd(bn_e.get()) || BN_is_one(bn_e.get())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps only pointers to the numbers until FromParams converts it, so bn_n and bn_e
  // must live until that call returns.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) <= 0 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) <= 0) {
    return nullptr;
  }
  return FromParams("RSA", bld.get());
}

PkeyPtr EcKey(const nlohmann::json& jwk, const std::string& crv) {
  size_t size = 0;
  const char* group = nullptr;
  if (crv == "P-256") {
    size = 32;
    group = "prime256v1";
  } else if (crv == "P-384") {
    size = 48;
    group = "secp384r1";
  } else {
    return nullptr;
  }
  const std::optional<std::string> x = DecodedMember(jwk, "x");
  const std::optional<std::string> y = DecodedMember(jwk, "y");
  // Coordinates have a fixed width with leading zeros kept. A 31-byte x on P-256 is refused, as it
  // would shift y inside the joined point.
  if (!x || !y || x->size() != size || y->size() != size) return nullptr;
  // One marker byte and both coordinates: 65 bytes for P-256, 97 for P-384. The builder refers to
  // this string, so it must outlive FromParams.
  std::string point = "\x04" + *x + *y;  // uncompressed form
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) <= 0 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) <= 0) {
    return nullptr;
  }
  PkeyPtr key = FromParams("EC", bld.get());
  if (!key) return nullptr;
  // The point must lie on the curve.
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

std::optional<Jwk> ReadKey(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  Jwk jwk;
  jwk.kty = Member(entry, "kty").value_or("");
  jwk.kid = Member(entry, "kid").value_or("");
  jwk.alg = Member(entry, "alg").value_or("");
  // A missing "use" is accepted, but one that is present and not a string reads as "" and drops
  // the key.
  if (entry.contains("use") && Member(entry, "use").value_or("") != "sig") return std::nullopt;
  if (jwk.kty == "RSA") {
    jwk.key = RsaKey(entry);
  } else if (jwk.kty == "EC") {
    jwk.crv = Member(entry, "crv").value_or("");
    jwk.key = EcKey(entry, jwk.crv);
  }
  // Any other "kty" never sets the key, so it ends here together with the RSA and EC keys that
  // were refused.
  if (!jwk.key) return std::nullopt;
  return jwk;
}

}  // namespace

const Jwk* KeySet::Find(std::string_view kid) const {
  // Without a name the choice must be unambiguous, so two or more keys give null. The pointer
  // returned leads into `keys` and is valid only while the set lives unchanged.
  if (kid.empty()) return keys.size() == 1 ? &keys.front() : nullptr;
  for (const Jwk& jwk : keys) {
    if (jwk.kid == kid) return &jwk;
  }
  return nullptr;
}

Result<KeySet> ParseKeySet(std::string_view json_text) {
  // Keys OpenSSL refuses leave reasons on the thread's error queue, where TLS connections
  // served by the same thread would find them.
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear_errors;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // next check.
  const nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, false);
  if (!doc.is_object()) return Error(std::string(texts::kNotAKeySet));
  const auto keys = doc.find("keys");
  if (keys == doc.end() || !keys->is_array()) return Error(std::string(texts::kNotAKeySet));
  KeySet set;
  for (const nlohmann::json& entry : *keys) {
    if (std::optional<Jwk> jwk = ReadKey(entry)) set.keys.push_back(std::move(*jwk));
  }
  if (set.keys.empty()) return Error(std::string(texts::kNoUsableKey));
  return set;
}

}  // namespace relay::signin
