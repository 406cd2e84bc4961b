#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::testing {

// One HTTP reply as it came off the wire.
struct RawReply {
  std::string status_line;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;  // de-chunked when the reply was chunked

  // First value of the header (name compared without letter case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// A blocking client socket on loopback for tests that need byte-level control. Every read
// waits at most the connection's time-out, so a test never hangs on a silent server.
class RawConnection {
 public:
  // Connects to 127.0.0.1:port (or [::1]:port with `ipv6`). nullopt when the connection fails.
  static std::optional<RawConnection> Connect(
      uint16_t port, bool ipv6 = false,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Connects to `ip` (an IPv4 or IPv6 loopback address such as 127.0.0.2 or ::1) at `port`.
  static std::optional<RawConnection> ConnectTo(
      const std::string& ip, uint16_t port,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  ~RawConnection();

  // Sends all bytes; false when the peer is gone.
  bool Send(std::string_view bytes);
  // Reads one reply; its body is framed by Content-Length, chunked coding or the end of the
  // stream. A reply to HEAD, a 1xx, 204 or 304 has no body. nullopt on a time-out, a close
  // before a whole reply, or bytes that are no reply.
  std::optional<RawReply> ReadReply(bool head_request = false);
  // Everything the peer sends until it closes the connection (or the time-out passes).
  std::string ReadUntilClose();
  // True when the peer closes (end of stream or reset) within `wait` without sending more.
  bool WaitForClose(std::chrono::milliseconds wait);
  // Bytes already received but not consumed by ReadReply.
  const std::string& pending() const { return pending_; }

  void ShutdownWrite();
  void Close();

  int fd() const { return fd_; }
  uint16_t local_port() const;
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  RawConnection(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  // Appends what arrives within the time-out to pending_; 0 on close, -1 on time-out or error.
  long Fill();
  long FillUntil(std::chrono::steady_clock::time_point deadline);
  bool ReadLine(std::string& line);
  bool ReadExactly(size_t n, std::string& out);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

// Connects, sends `request`, reads one reply.
std::optional<RawReply> RoundTrip(uint16_t port, std::string_view request,
                                  bool head_request = false);

}  // namespace relay::testing
