#include "server/tls_context.h"

#include <openssl/err.h>

#include <utility>

namespace relay::server {
namespace {

// ALPN lists: each name preceded by its length, in the server's order of preference.
constexpr unsigned char kH2AndHttp11[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kHttp11Only[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

struct AlpnList {
  const unsigned char* data;
  unsigned int size;
};
constexpr AlpnList kOfferH2{kH2AndHttp11, sizeof kH2AndHttp11};
constexpr AlpnList kOfferHttp11{kHttp11Only, sizeof kHttp11Only};

// Picks the first of our protocols that the client offers; a client that offers none of them
// gets no ALPN answer and speaks HTTP/1.1.
int SelectAlpn(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen,
               const unsigned char* in, unsigned int inlen, void* arg) {
  const auto* ours = static_cast<const AlpnList*>(arg);
  unsigned char* selected = nullptr;
  // OpenSSL's signature wants a mutable pointer; it points into `ours` or `in`, never written.
  if (SSL_select_next_proto(&selected, outlen, ours->data, ours->size, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// OpenSSL's reason for the last failure, or the system error's text.
std::string Reason(const boost::system::error_code& ec) {
  unsigned long code = ERR_peek_error();  // the first: the cause, not its consequences
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : ec.message();
  } else {
    text = ec.message();
  }
  ERR_clear_error();
  return text;
}

}  // namespace

TlsContextHolder::TlsContextHolder(std::string cert_file, std::string key_file, bool offer_h2)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)), offer_h2_(offer_h2) {}

Status TlsContextHolder::Reload() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  boost::system::error_code ec;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use,
                       ec);
  ERR_clear_error();
  if (context->use_certificate_chain_file(cert_file_, ec); ec) {
    return Error("tls certificate " + cert_file_ + ": " + Reason(ec));
  }
  if (context->use_private_key_file(key_file_, asio::ssl::context::pem, ec); ec) {
    return Error("tls key " + key_file_ + ": " + Reason(ec));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Error("tls key " + key_file_ + ": does not match the certificate in " + cert_file_);
  }
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn,
                             const_cast<AlpnList*>(offer_h2_ ? &kOfferH2 : &kOfferHttp11));
  std::lock_guard lock(mu_);
  current_ = std::move(context);
  return {};
}

std::shared_ptr<asio::ssl::context> TlsContextHolder::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::string_view NegotiatedProtocol(SSL* ssl) {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &name, &length);
  if (name == nullptr) return {};
  return {reinterpret_cast<const char*>(name), length};
}

}  // namespace relay::server
