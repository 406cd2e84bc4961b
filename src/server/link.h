#pragma once

#include <chrono>
#include <string_view>

namespace relay::server {

// One accepted connection as the server keeps track of it, whatever it speaks.
class Link {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Link() = default;
  // Thread-safe. Ends the connection once nothing is in flight on it (HTTP/2: after telling the
  // peer to open no more streams); a connection accepted less than `new_grace` ago that has
  // sent nothing yet is left alone.
  virtual void CloseIfIdle(Clock::duration new_grace) = 0;
  // Thread-safe. Closes the connection whatever it does; running handlers see their requests
  // cancelled.
  virtual void ForceClose() = 0;
  // What the connection speaks: "HTTP/1.1", "HTTP/2.0", or "pending" while its TLS handshake
  // or its first bytes are awaited. Fixed once the connection is registered under it.
  virtual std::string_view protocol() const = 0;
};

namespace protocols {
inline constexpr std::string_view kHttp11 = "HTTP/1.1";
inline constexpr std::string_view kHttp2 = "HTTP/2.0";
inline constexpr std::string_view kPending = "pending";
}  // namespace protocols

}  // namespace relay::server
