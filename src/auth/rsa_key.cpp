/*
 * Loads an RSA private key through OpenSSL and signs data with it. Parse moves the input through
 * UnwrapPem into a SecretBytes buffer, hands that to ParsePkcs8 and, if no key results, to
 * ParsePkcs1, then gives the key to the returned object, whose SignSha256 uses it. Failures travel
 * in OpenSSL's per-thread error queue, so the parsing steps empty it as they go; a leftover entry
 * could otherwise be reported as the reason for a later failure.
 */
#include "auth/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "auth/texts.h"

namespace relay::auth {
namespace {

// Key material is wiped from memory as soon as it is no longer needed.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const unsigned char* data, size_t size) : bytes_(data, data + size) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&&) = default;
  SecretBytes& operator=(SecretBytes&&) = default;
  ~SecretBytes() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  const unsigned char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

// The reason of the last OpenSSL error (never the input), and an empty queue afterwards.
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "";
}

// The first PEM block's decoded bytes, if the input holds one that decodes.
bool UnwrapPem(std::string_view text, SecretBytes& out) {
  if (text.find("-----BEGIN") == std::string_view::npos) return false;
  // The BIO reads text in place without copying it, so text has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The block's label and headers are not consulted; Parse settles the encoding by trying the
  // decoded bytes.
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  if (ok == 1) out = SecretBytes(data, static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  // This buffer holds the key as well, and out has its own copy by now, so it is wiped as it is
  // freed.
  if (data != nullptr) OPENSSL_clear_free(data, static_cast<size_t>(len));
  ERR_clear_error();
  return ok == 1;
}

EVP_PKEY* ParsePkcs8(const SecretBytes& der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return nullptr;
  // The decoder moves p past what it consumed. With 1200 bytes of key and one extra byte, p stops
  // at 1200 of 1201 and the input is refused.
  bool whole = p == der.data() + der.size();
  EVP_PKEY* key = whole ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

EVP_PKEY* ParsePkcs1(const SecretBytes& der, std::string& reason) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) {
    reason = OpenSslReason();
    return nullptr;
  }
  if (p != der.data() + der.size()) {
    EVP_PKEY_free(key);
    reason = "trailing data after the key";
    return nullptr;
  }
  return key;
}

}  // namespace

Result<RsaPrivateKey> RsaPrivateKey::Parse(std::string_view pem_or_der) {
  SecretBytes der;
  if (!UnwrapPem(pem_or_der, der)) {
    der = SecretBytes(reinterpret_cast<const unsigned char*>(pem_or_der.data()), pem_or_der.size());
  }
  EVP_PKEY* key = nullptr;
  if (der.size() > 0) {
    key = ParsePkcs8(der);
    // Drops what the PKCS #8 attempt queued, so that a reason given below belongs to the PKCS #1
    // attempt.
    ERR_clear_error();
  }
  if (key == nullptr) {
    std::string reason;
    // Empty input skips both decoders, so its error carries no reason in parentheses.
    if (der.size() > 0) key = ParsePkcs1(der, reason);
    if (key == nullptr) {
      std::string cause(texts::kNotDerKey);
      if (!reason.empty())
        cause.append(texts::kReasonOpen).append(reason).append(texts::kReasonClose);
      return Error(std::string(texts::kKeyParseError) + cause);
    }
  }
  // Takes ownership before the type check, so the early return frees the key. The check is needed
  // because PKCS #8 can also hold other kinds of key, such as EC.
  RsaPrivateKey parsed(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Error(std::string(texts::kKeyInvalid));
  return parsed;
}

Result<std::string> RsaPrivateKey::SignSha256(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t size = 0;
  // With a null output buffer, EVP_DigestSign only reports the largest signature size; the call
  // after it signs.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return Error(std::string(texts::kFailedToSign) + OpenSslReason());
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Error(std::string(texts::kFailedToSign) + OpenSslReason());
  }
  // The second call stored the actual length in size, which may be below the reported maximum.
  signature.resize(size);
  return signature;
}

}  // namespace relay::auth
