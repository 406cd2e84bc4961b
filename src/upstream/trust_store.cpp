/*
 * Builds one OpenSSL certificate store and shares it between SSL contexts by reference count. Load
 * fills it from libcurl's default bundle, or from OpenSSL's default locations when that bundle is
 * unknown or does not load, then adds the extra PEM file if one is named. OpenSSL reports causes
 * through a per-thread error queue, so the code empties it around each step to keep one step's
 * error from being taken for another's.
 */
#include "upstream/trust_store.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "common/quote.h"

namespace relay::upstream {
namespace {

std::string LastOpenSslError(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The CA bundle this libcurl uses when told nothing else.
std::string CurlDefaultBundle() {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  char* path = nullptr;
  if (easy && curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &path) == CURLE_OK &&
      path != nullptr) {
    // Copied into the returned string before the handle that supplied it is cleaned up.
    return path;
  }
  return {};
}

Status AddPemFile(X509_STORE* store, const std::string& file) {
  auto fail = [&](std::string_view cause) {
    return Error("failed to load CA file " + Quote(file) + ": " + std::string(cause));
  };
  // The loop below learns why reading stopped from the error queue, so an older entry left there
  // would look like a damaged file.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), &BIO_free);
  if (!bio) return fail(LastOpenSslError("cannot open"));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, decltype(&X509_free)> owned(cert, &X509_free);
    if (X509_STORE_add_cert(store, cert) != 1) {
      unsigned long code = ERR_peek_last_error();
      // A certificate the store already holds is no failure and still counts as added, so a file
      // that only repeats system roots is accepted.
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return fail(LastOpenSslError("certificate refused"));
      }
      ERR_clear_error();
    }
    ++added;
  }
  // Reading ends at the end of the file ("no start line") or at a damaged block.
  unsigned long last = ERR_peek_last_error();
  // A damaged block fails the whole file, even after good certificates were read from it.
  if (last != 0 &&
      !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return fail(LastOpenSslError("damaged certificate"));
  }
  ERR_clear_error();
  if (added == 0) return fail("no certificate found");
  return {};
}

}  // namespace

Result<TrustStore> TrustStore::Load(const std::string& extra_pem_file) {
  TrustStore trust;
  trust.store_ = std::shared_ptr<X509_STORE>(X509_STORE_new(), FreeStore());
  if (!trust.store_) return Error("failed to create the certificate store");
  X509_STORE* store = trust.store_.get();
  std::string bundle = CurlDefaultBundle();
  if (bundle.empty() || X509_STORE_load_file(store, bundle.c_str()) != 1) {
    ERR_clear_error();
    X509_STORE_set_default_paths(store);
    ERR_clear_error();
  }
  if (!extra_pem_file.empty()) {
    if (Status added = AddPemFile(store, extra_pem_file); !added.ok()) return added.error();
  }
  return trust;
}

bool TrustStore::InstallInto(void* ssl_ctx) const {
  // SSL_CTX_set_cert_store takes over one reference and releases it with the context. Without the
  // extra one taken here, the context would free a store that store_ still uses.
  if (X509_STORE_up_ref(store_.get()) != 1) return false;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store_.get());
  return true;
}

}  // namespace relay::upstream
