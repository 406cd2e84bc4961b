#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/error.h"

namespace relay::server {

// The TLS side of the listening port: a server context made from a PEM certificate file (the
// certificate, then any intermediates) and a PEM key file, TLS 1.2 and 1.3 only, offering "h2"
// and "http/1.1" by ALPN (or "http/1.1" alone). Reload makes a new context from the same files;
// connections accepted afterwards get it, those already open keep theirs. Thread-safe.
class TlsContextHolder {
 public:
  TlsContextHolder(std::string cert_file, std::string key_file, bool offer_h2);

  // Reads both files and makes the context they describe. On failure the context in use (if
  // any) stays, and the error names the file and the reason.
  Status Reload();
  // The context for a new connection; null before a Reload succeeded.
  std::shared_ptr<asio::ssl::context> Current() const;

  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  const std::string cert_file_;
  const std::string key_file_;
  const bool offer_h2_;
  mutable std::mutex mu_;
  std::shared_ptr<asio::ssl::context> current_;
};

// The ALPN protocol a finished handshake agreed on ("h2", "http/1.1"); empty when none.
std::string_view NegotiatedProtocol(SSL* ssl);

}  // namespace relay::server
