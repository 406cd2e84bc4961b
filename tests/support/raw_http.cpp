/*
 * Opens TCP connections, sends raw bytes and parses HTTP/1 replies by hand. Received bytes are
 * first appended to one buffer, pending_, from which the line, fixed-length and read-to-close
 * readers take what they need, so bytes beyond one reply stay there for the next read. Reading a
 * reply goes through status line, headers and then a body whose framing depends on the status and
 * headers. Waiting is done with poll before each receive or send, which is how the time limits are
 * applied. A connection owns its descriptor, and -1 marks one that is closed or moved from.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace relay::testing {
namespace {

// Folds ASCII letters only, so header comparison does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

// An absent header and one with an empty value both give an empty string; HasHeader tells them
// apart.
std::string RawReply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return v;
  }
  return {};
}

bool RawReply::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (SameName(h.first, name)) return true;
  }
  return false;
}

std::vector<std::string> RawReply::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) out.push_back(v);
  }
  return out;
}

std::optional<RawConnection> RawConnection::Connect(uint16_t port, bool ipv6,
                                                    std::chrono::milliseconds timeout) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Turns off Nagle's algorithm, so a small write is not held back while earlier data awaits
  // acknowledgement.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return RawConnection(fd, timeout);
}

std::optional<RawConnection> RawConnection::ConnectTo(const std::string& ip, uint16_t port,
                                                      std::chrono::milliseconds timeout) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  // inet_pton takes numeric addresses only, so a host name fails both attempts and yields nullopt
  // before a socket is opened.
  const bool is_v6 = ::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1;
  if (!is_v6 && ::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) != 1) return std::nullopt;
  int fd = ::socket(is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int rc;
  if (is_v6) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  } else {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  }
  if (rc != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return RawConnection(fd, timeout);
}

RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(other.fd_), timeout_(other.timeout_), pending_(std::move(other.pending_)) {
  // Without this, both objects would close the same descriptor, possibly after its number had been
  // reused.
  other.fd_ = -1;
}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak when overwritten.
    Close();
    fd_ = other.fd_;
    timeout_ = other.timeout_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

RawConnection::~RawConnection() { Close(); }

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConnection::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// sockaddr_storage is large enough for either address family, and the family reported decides how
// the port is read. The result is 0 when the socket has no readable address, for example after
// Close.
uint16_t RawConnection::local_port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// A send may take only part of the data, so the loop drops what was accepted and continues. The
// time-out applies to each poll, not to the whole call, so a slowly draining peer can stretch the
// total.
bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    if (ready <= 0) return false;
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE,
    // which would by default end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long RawConnection::Fill() { return FillUntil(std::chrono::steady_clock::now() + timeout_); }

long RawConnection::FillUntil(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A negative time-out would make poll wait without limit, so a passed deadline returns here.
  // Exactly 0 still polls once without waiting and picks up data that is already there.
  if (left.count() < 0) return -1;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready <= 0) return -1;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // A reset counts as a close, like an orderly end of stream; other errors are reported as -1.
  if (n < 0) return errno == ECONNRESET ? 0 : -1;
  pending_.append(buf, static_cast<size_t>(n));
  return n;
}

// Takes one line off the front of pending_ without its CRLF: "A: 1\r\nB" gives "A: 1" and leaves
// "B". Each Fill starts a new time-out, so the limit is on silence between arrivals, not on the
// whole line.
bool RawConnection::ReadLine(std::string& line) {
  for (;;) {
    size_t eol = pending_.find("\r\n");
    if (eol != std::string::npos) {
      line = pending_.substr(0, eol);
      pending_.erase(0, eol + 2);
      return true;
    }
    if (Fill() <= 0) return false;
  }
}

// Appends to out rather than replacing it, which lets ReadReply collect successive chunks in one
// body. On failure out is unchanged and the bytes received so far remain in pending_.
bool RawConnection::ReadExactly(size_t n, std::string& out) {
  while (pending_.size() < n) {
    if (Fill() <= 0) return false;
  }
  out.append(pending_, 0, n);
  pending_.erase(0, n);
  return true;
}

std::optional<RawReply> RawConnection::ReadReply(bool head_request) {
  RawReply reply;
  std::string line;
  if (!ReadLine(line)) return std::nullopt;
  // "HTTP/1.1 200" is exactly 12 characters, and "HTTP/1.1 " takes the first 9, so the status
  // digits start at offset 9.
  if (line.rfind("HTTP/", 0) != 0 || line.size() < 12) return std::nullopt;
  reply.status_line = line;
  reply.status = std::atoi(line.c_str() + 9);
  for (;;) {
    if (!ReadLine(line)) return std::nullopt;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    reply.headers.emplace_back(line.substr(0, colon),
                               std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
  int status = reply.status;
  // These replies end at the blank line even if they carry Content-Length; waiting for a body
  // would run into the time-out.
  if (head_request || (status >= 100 && status < 200) || status == 204 || status == 304) {
    return reply;
  }
  // Checked before Content-Length, so chunked coding wins when a reply has both.
  if (SameName(reply.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      if (!ReadLine(line)) return std::nullopt;
      // strtoul stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1a;x=1" gives 26.
      size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        // Trailer lines up to the blank one.
        do {
          if (!ReadLine(line)) return std::nullopt;
        } while (!line.empty());
        return reply;
      }
      // The extra ReadLine consumes the CRLF that follows the chunk data; otherwise it would be
      // read as the next size line.
      if (!ReadExactly(size, reply.body) || !ReadLine(line)) return std::nullopt;
    }
  }
  if (reply.HasHeader("Content-Length")) {
    size_t length = std::strtoul(reply.Header("Content-Length").c_str(), nullptr, 10);
    if (!ReadExactly(length, reply.body)) return std::nullopt;
    return reply;
  }
  reply.body = ReadUntilClose();
  return reply;
}

// One deadline covers the whole read, so a peer that keeps trickling bytes cannot extend it.
// Whatever has arrived by then is returned, and the result does not show whether the peer closed
// or time ran out.
std::string RawConnection::ReadUntilClose() {
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (FillUntil(deadline) > 0) {
  }
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

bool RawConnection::WaitForClose(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  size_t before = pending_.size();
  long n;
  while ((n = FillUntil(deadline)) > 0) {
  }
  // Bytes that were already pending before the call do not count against the peer. New ones do,
  // and they stay in pending_ for inspection.
  return n == 0 && pending_.size() == before;
}

std::optional<RawReply> RoundTrip(uint16_t port, std::string_view request, bool head_request) {
  auto connection = RawConnection::Connect(port);
  if (!connection || !connection->Send(request)) return std::nullopt;
  return connection->ReadReply(head_request);
}

}  // namespace relay::testing
