#include "https/extra_roots.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "https/quote.h"

namespace relay::https {
namespace {

std::string LastOpenSslError() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "no certificate found";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

Result<ExtraRoots> ExtraRoots::Load(const std::string& pem_file) {
  auto fail = [&](std::string_view cause) {
    return Error("failed to load CA file " + Quote(pem_file) + ": " + std::string(cause));
  };
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem_file.c_str(), "r"), &BIO_free);
  if (!bio) return fail(LastOpenSslError());
  ExtraRoots roots;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    roots.certs_.emplace_back(cert);
  }
  // The loop ends at the end of the file (a "no start line" error) or at a damaged block.
  unsigned long last = ERR_peek_last_error();
  if (last != 0 &&
      !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return fail(LastOpenSslError());
  }
  ERR_clear_error();
  if (roots.certs_.empty()) return fail("no certificate found");
  return roots;
}

bool ExtraRoots::AddTo(void* ssl_ctx) const {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return false;
  for (const auto& cert : certs_) {
    // A root already present (the store may be shared between connections) is fine.
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      unsigned long code = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return false;
    }
  }
  return true;
}

}  // namespace relay::https
