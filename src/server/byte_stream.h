#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "common/asio.h"

namespace relay::server {

// The bytes of one accepted connection: the plain TCP socket, or a TLS stream over it once its
// handshake is done. Reads and writes go through the TLS layer when there is one; everything
// else (peeking, cancelling, closing, socket options) acts on the TCP socket beneath. A TLS
// stream that the peer ends without its closing alert reads as an ordinary end of stream.
class ByteStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;

  explicit ByteStream(asio::ip::tcp::socket socket) : plain_(std::move(socket)) {}
  // `context` is kept for as long as the stream lives.
  ByteStream(Tls tls, std::shared_ptr<asio::ssl::context> context)
      : tls_(std::move(tls)), context_(std::move(context)) {}
  ByteStream(ByteStream&&) = default;
  ByteStream& operator=(ByteStream&&) = delete;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  ~ByteStream() = default;

  bool tls() const { return tls_.has_value(); }
  asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  executor_type get_executor() { return socket().get_executor(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!tls_) {
            plain_->async_read_some(b, std::move(handler));
            return;
          }
          auto executor = asio::get_associated_executor(handler, get_executor());
          tls_->async_read_some(
              b, asio::bind_executor(executor, [h = std::move(handler)](
                                                   boost::system::error_code ec, size_t n) mutable {
                if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
                std::move(h)(ec, n);
              }));
        },
        token, buffers);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            plain_->async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  std::optional<asio::ip::tcp::socket> plain_;
  std::optional<Tls> tls_;
  std::shared_ptr<asio::ssl::context> context_;
};

}  // namespace relay::server
