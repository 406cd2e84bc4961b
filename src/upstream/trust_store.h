#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace relay::upstream {

// The roots every TLS connection trusts: the system's (the bundle libcurl was built to use, or
// OpenSSL's default locations) plus, optionally, those of one more PEM file. Loaded once, so that
// no connection reads certificate files on an I/O thread.
class TrustStore {
 public:
  // A file that cannot be read, or that holds no certificate, is an error.
  static Result<TrustStore> Load(const std::string& extra_pem_file);

  // Makes the store the one of an SSL_CTX (shared, not copied).
  bool InstallInto(void* ssl_ctx) const;

 private:
  struct FreeStore {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  };
  std::shared_ptr<X509_STORE> store_;
};

}  // namespace relay::upstream
