#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace relay::https {

// Trusted roots added to the system's for every TLS connection (a private CA, a test CA).
class ExtraRoots {
 public:
  // Reads every certificate of a PEM file. A file that cannot be read or holds no certificate
  // is an error.
  static Result<ExtraRoots> Load(const std::string& pem_file);

  bool empty() const { return certs_.empty(); }
  size_t size() const { return certs_.size(); }
  // Adds the roots to the context's certificate store. Returns false when the store refused one.
  bool AddTo(void* ssl_ctx) const;

 private:
  struct FreeX509 {
    void operator()(X509* x) const { X509_free(x); }
  };
  std::vector<std::unique_ptr<X509, FreeX509>> certs_;
};

}  // namespace relay::https
