#include "support/jwt_verify.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace relay::testing {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Decoded with OpenSSL rather than the service's own codec, so that a fault there shows.
std::optional<std::string> Base64UrlDecode(std::string_view in) {
  std::string s(in);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return std::nullopt;
  }
  if (s.size() % 4 == 1) return std::nullopt;
  size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string Base64UrlEncode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

KeyPtr ReadPrivateKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

std::string WritePem(EVP_PKEY* key, int (*write)(BIO*, EVP_PKEY*)) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (write(bio.get(), key) != 1) throw std::runtime_error("cannot write key");
  return BioText(bio.get());
}

}  // namespace

Result<DecodedJwt> DecodeJwt(std::string_view jwt) {
  size_t first = jwt.find('.');
  size_t second = first == std::string_view::npos ? first : jwt.find('.', first + 1);
  if (second == std::string_view::npos || jwt.find('.', second + 1) != std::string_view::npos) {
    return Error("not three dot-separated parts");
  }
  auto header = Base64UrlDecode(jwt.substr(0, first));
  auto claims = Base64UrlDecode(jwt.substr(first + 1, second - first - 1));
  auto signature = Base64UrlDecode(jwt.substr(second + 1));
  if (!header || !claims || !signature) return Error("a part is not unpadded base64url");
  DecodedJwt out;
  out.header = nlohmann::json::parse(*header, nullptr, false);
  out.claims = nlohmann::json::parse(*claims, nullptr, false);
  if (!out.header.is_object() || !out.claims.is_object()) {
    return Error("header or claims are not JSON objects");
  }
  out.signing_input = std::string(jwt.substr(0, second));
  out.signature = std::move(*signature);
  return out;
}

Result<DecodedJwt> VerifyRs256Jwt(std::string_view jwt, std::string_view public_key_pem) {
  auto decoded = DecodeJwt(jwt);
  if (!decoded.ok()) return decoded;
  if (decoded->header.value("alg", "") != "RS256") return Error("alg is not RS256");
  BioPtr bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())),
             &BIO_free);
  KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return Error("cannot read the public key");
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const std::string& input = decoded->signing_input;
  const std::string& sig = decoded->signature;
  int ok =
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  ERR_clear_error();
  if (!ok) return Error("signature does not verify");
  return decoded;
}

RsaKeyPair GenerateRsaKeyPair(int bits) {
  KeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot generate an RSA key");
  RsaKeyPair pair;
  pair.private_pkcs8_pem = WritePem(key.get(), [](BIO* b, EVP_PKEY* k) {
    return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  });
  pair.private_pkcs1_pem = WritePem(key.get(), [](BIO* b, EVP_PKEY* k) {
    return PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  });
  pair.public_pem =
      WritePem(key.get(), [](BIO* b, EVP_PKEY* k) { return PEM_write_bio_PUBKEY(b, k); });
  BioPtr der(BIO_new(BIO_s_mem()), &BIO_free);
  if (i2d_PKCS8PrivateKey_bio(der.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write a DER key");
  }
  pair.private_pkcs8_der = BioText(der.get());
  return pair;
}

std::string GenerateEcPrivateKeyPem() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot generate an EC key");
  return WritePem(key.get(), [](BIO* b, EVP_PKEY* k) {
    return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string SignRs256Jwt(const nlohmann::json& claims, std::string_view private_key_pem) {
  KeyPtr key = ReadPrivateKey(private_key_pem);
  if (!key) throw std::runtime_error("cannot read the private key");
  std::string input =
      Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64UrlEncode(claims.dump());
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t size = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
  EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  sig.resize(size);
  return input + "." + Base64UrlEncode(sig);
}

}  // namespace relay::testing
