/*
 * Supplies both ends of a streaming test: an HTTP server on the loopback address that sends and
 * checks a reproducible byte pattern, and a client that reads a reply at a chosen pace. The server
 * runs an accept thread and one thread per connection, each handling a single request. What they
 * observe goes into seen_, guarded by mutex_, and changes wake WaitFor. Since any byte of the
 * pattern follows from its offset, either end can verify a body of any length without storing it.
 */
#include "support/body_generator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "http/headers.h"

namespace relay::testing {
namespace {

// Used both as the largest stretch of body sent at once, which is also the chunk size in chunked
// replies, and as the read size for uploads.
constexpr size_t kPiece = 256 * 1024;
// Gzip replies are built whole in memory, so a larger "bytes" value is reduced to this much plain
// data.
constexpr uint64_t kMaxGzipBytes = uint64_t{64} << 20;

// Built once, on first use; the initialisation of a function's static is thread-safe, so
// connections may race to it. The fixed seed gives the same bytes in every process, and it must
// not be zero, because this shift-and-xor generator would then yield only zeros.
const std::string& PatternBlock() {
  static const std::string block = [] {
    std::string b(kPatternPeriod, '\0');
    uint32_t x = 2463534242u;
    for (char& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xFF);
    }
    return b;
  }();
  return block;
}

// Splits the duration into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A timeval
// of zero would mean waiting without limit.
void SetTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process. A send may accept only part of the data, so the loop goes
    // on with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A socket read into `buffer` (appended); the count, 0 at the end, -1 on an error or time-out.
long ReadSome(int fd, std::string& buffer, size_t most = 64 * 1024) {
  const size_t old = buffer.size();
  buffer.resize(old + most);
  ssize_t n = ::recv(fd, buffer.data() + old, most, 0);
  // Cuts the buffer back to the bytes that really arrived; on an error or at the end it has its
  // old size again.
  buffer.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  return n;
}

// Reads until the head's blank line; the head, with what followed it left in `buffer`.
std::optional<std::string> ReadHead(int fd, std::string& buffer) {
  for (;;) {
    if (size_t end = buffer.find("\r\n\r\n"); end != std::string::npos) {
      // Keeps the CRLF of the last header line but drops the blank line, so ParseHeaderLines finds
      // every line terminated.
      std::string head = buffer.substr(0, end + 2);
      buffer.erase(0, end + 4);
      return head;
    }
    // Gives up on a head that passes 64 KiB without a blank line, as well as on a closed, failed
    // or timed-out socket.
    if (buffer.size() > 64 * 1024 || ReadSome(fd, buffer) <= 0) return std::nullopt;
  }
}

HeaderLines ParseHeaderLines(std::string_view head, std::string& first_line) {
  HeaderLines lines;
  size_t pos = head.find("\r\n");
  first_line.assign(head.substr(0, pos));
  // Here pos is the CRLF in front of the next line. For "GET / HTTP/1.1\r\nA: b\r\n" it is 14,
  // then 20, where 20 + 2 equals the length and the loop ends. Lines without a colon are skipped;
  // repeated names are kept in order.
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end - start);
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      lines.emplace_back(std::string(line.substr(0, colon)),
                         std::string(http::TrimBlanks(line.substr(colon + 1))));
    }
    pos = end;
  }
  return lines;
}

// Returns the first match as a view into lines, so it is valid only while they live unchanged. A
// missing header and one with an empty value look the same.
std::string_view FindHeader(const HeaderLines& lines, std::string_view name) {
  for (const auto& [n, v] : lines) {
    if (http::EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

uint64_t ToNumber(std::string_view text, int base = 10) {
  uint64_t value = 0;
  // Parsing stops at the first character that is not a digit, so "1f;x" in base 16 gives 31. Text
  // without leading digits, or a number too large for 64 bits, leaves 0.
  std::from_chars(text.data(), text.data() + text.size(), value, base);
  return value;
}

// The value of `key` in the target's query; empty when absent.
std::string_view QueryValue(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The "=" must follow directly, so a key does not match a longer name that begins with it.
    // Values are returned without percent-decoding.
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return pair.substr(key.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Decodes chunked coding incrementally: feeds `in`, hands body bytes to `out`; true at the end.
class ChunkDecoder {
 public:
  // Consumes what it can of `in`; returns false on malformed coding.
  bool Feed(std::string& in, const std::function<void(std::string_view)>& out) {
    // Each pass handles one element: chunk data, the CRLF after it, a trailer line or a size line.
    // For "5\r\nhello\r\n0\r\n\r\n" left_ becomes 5, "hello" is handed out, its CRLF is dropped,
    // size 0 switches to trailers, and the empty line sets done_. True is also returned when more
    // input is needed, so callers must ask done() as well.
    for (;;) {
      if (done_) return true;
      if (left_ > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
        if (n == 0) return true;
        out(std::string_view(in).substr(0, n));
        in.erase(0, n);
        left_ -= n;
        if (left_ == 0) need_crlf_ = true;
        continue;
      }
      size_t eol = in.find("\r\n");
      // An unfinished line waits for more input, but 4096 bytes without a line end count as
      // malformed.
      if (eol == std::string::npos) return in.size() < 4096;
      if (need_crlf_) {
        if (eol != 0) return false;
        in.erase(0, 2);
        need_crlf_ = false;
        continue;
      }
      // Trailer fields are discarded; the first empty line ends the body, and whatever follows it
      // stays in the input.
      if (trailers_) {
        in.erase(0, eol + 2);
        if (eol == 0) done_ = true;
        continue;
      }
      // A chunk extension after the size is ignored, because ToNumber stops at the semicolon.
      uint64_t size = ToNumber(std::string_view(in).substr(0, eol), 16);
      in.erase(0, eol + 2);
      if (size == 0) {
        trailers_ = true;
      } else {
        left_ = size;
      }
    }
  }
  bool done() const { return done_; }

 private:
  // Bytes of the current chunk still to be handed out; it carries a chunk over several calls to
  // Feed.
  uint64_t left_ = 0;
  bool need_crlf_ = false;
  bool trailers_ = false;
  bool done_ = false;
};

}  // namespace

char PatternByte(uint64_t offset) { return PatternBlock()[offset % kPatternPeriod]; }

void FillPattern(uint64_t offset, char* out, size_t n) {
  const std::string& block = PatternBlock();
  size_t at = static_cast<size_t>(offset % kPatternPeriod);
  while (n > 0) {
    // The first copy runs at most to the end of the block and later ones start at its beginning,
    // so any offset and length work.
    size_t take = std::min(n, kPatternPeriod - at);
    std::memcpy(out, block.data() + at, take);
    out += take;
    n -= take;
    at = 0;
  }
}

std::optional<uint64_t> PatternMismatch(uint64_t offset, std::string_view data) {
  const std::string& block = PatternBlock();
  size_t at = static_cast<size_t>(offset % kPatternPeriod);
  uint64_t done = 0;
  while (!data.empty()) {
    size_t take = std::min(data.size(), kPatternPeriod - at);
    // Whole stretches are compared first, and only one that differs is searched byte by byte. The
    // result is a position in the entire body: with offset 100 and a wrong third byte in data, it
    // is 102.
    if (std::memcmp(data.data(), block.data() + at, take) != 0) {
      for (size_t i = 0; i < take; ++i) {
        if (data[i] != block[at + i]) return offset + done + i;
      }
    }
    data.remove_prefix(take);
    done += take;
    at = 0;
  }
  return std::nullopt;
}

std::string_view BodyGenerator::Seen::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

std::string_view StreamedRead::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

BodyGenerator::BodyGenerator() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which lets the kernel choose a free one; getsockname
  // then reads it back for port_.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("body generator: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listening socket and a failure above throws before any
  // thread exists to be joined.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

BodyGenerator::~BodyGenerator() {
  // The order matters. The flag is set before the shutdown, so the accept thread, woken by it,
  // sees the flag and leaves. Once that thread is joined no connections can be added, and shutting
  // down the open ones wakes any thread blocked on its socket. These are joined without holding
  // mutex_, because they need it to record their last results.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
}

std::string BodyGenerator::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<BodyGenerator::Seen> BodyGenerator::Requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool BodyGenerator::WaitFor(const std::function<bool(const std::vector<Seen>&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held, so it should only look at the records it is given. On a
  // time-out the result is the predicate's last answer.
  return changed_.wait_for(lock, timeout, [&] { return done(seen_); });
}

uint64_t BodyGenerator::SentBytes() const {
  std::lock_guard lock(mutex_);
  uint64_t total = 0;
  // Counts body bytes only, without reply heads or chunk framing, and includes replies still in
  // progress.
  for (const auto& s : seen_) total += s.sent_bytes;
  return total;
}

void BodyGenerator::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    // Checked again under the lock: a connection accepted just as shutdown begins is closed here
    // and gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void BodyGenerator::Update(size_t index, const std::function<void(Seen&)>& change) {
  {
    // Records are reached by index, because seen_ may reallocate when another connection adds its
    // own. The change is made under the lock and the waiters are woken after it is released, so
    // they can take it at once.
    std::lock_guard lock(mutex_);
    change(seen_[index]);
  }
  changed_.notify_all();
}

void BodyGenerator::Serve(int fd) {
  // Bounds each wait for the peer at 30 seconds, so that a stalled one cannot hold this thread
  // forever.
  SetTimeouts(fd, std::chrono::seconds(30));
  std::string buffer;
  std::optional<std::string> head = ReadHead(fd, buffer);
  if (!head) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  Seen seen;
  std::string request_line;
  seen.headers = ParseHeaderLines(*head, request_line);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 + 1);
  seen.method = request_line.substr(0, sp1);
  // For "GET /x HTTP/1.1" the spaces are at 3 and 6, which gives the two characters from position
  // 4, "/x".
  seen.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  seen.body_chunked =
      http::EqualsIgnoreCase(FindHeader(seen.headers, "Transfer-Encoding"), "chunked");
  size_t index = 0;
  {
    // The request is recorded before its body is read, so a test can wait for its arrival while
    // the upload is still running.
    std::lock_guard lock(mutex_);
    index = seen_.size();
    seen_.push_back(seen);
  }
  changed_.notify_all();

  // The request body, checked as it comes.
  uint64_t received = 0;
  std::optional<uint64_t> mismatch;
  auto take = [&](std::string_view data) {
    // Only the first mismatch is kept. The count goes on after it, so a damaged body still reports
    // its full length.
    if (!mismatch) {
      if (auto at = PatternMismatch(received, data)) mismatch = at;
    }
    received += data.size();
  };
  bool body_ok = true;
  // The buffer may already hold the start of the body, read along with the head, so both branches
  // use it up before reading the socket. Transfer-Encoding takes precedence over Content-Length.
  if (seen.body_chunked) {
    ChunkDecoder decoder;
    for (;;) {
      if (!decoder.Feed(buffer, take)) {
        body_ok = false;
        break;
      }
      if (decoder.done()) break;
      if (ReadSome(fd, buffer, kPiece) <= 0) {
        body_ok = false;
        break;
      }
    }
  } else if (uint64_t length = ToNumber(FindHeader(seen.headers, "Content-Length")); length > 0) {
    for (;;) {
      // Takes no more than the declared length, even if more bytes have arrived.
      size_t n = static_cast<size_t>(std::min<uint64_t>(length - received, buffer.size()));
      take(std::string_view(buffer).substr(0, n));
      buffer.erase(0, n);
      if (received == length) break;
      if (ReadSome(fd, buffer, kPiece) <= 0) {
        body_ok = false;
        break;
      }
    }
  }
  // Stored even when the upload broke off, so a test can see how far it got; no reply is sent in
  // that case.
  Update(index, [&](Seen& s) {
    s.body_bytes = received;
    s.body_mismatch = mismatch;
  });
  if (!body_ok) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }

  const std::string_view target = seen.target;
  const std::string_view bytes_text = QueryValue(target, "bytes");
  const bool chunked = QueryValue(target, "chunked") == "1";
  const bool gzip = QueryValue(target, "gzip") == "1";
  const std::string_view cut_text = QueryValue(target, "cut");
  const uint64_t rate = ToNumber(QueryValue(target, "rate"));
  std::string fixed;  // a body made up front (gzip, or the reply to an upload)
  uint64_t length = ToNumber(bytes_text);
  // Without "bytes" the reply reports the upload, so 5 bytes received give "received 5" and a
  // length of 10. With gzip the length is that of the compressed data; otherwise the body is
  // generated piece by piece and fixed stays empty.
  if (bytes_text.empty()) {
    fixed = "received " + std::to_string(received);
    length = fixed.size();
  } else if (gzip) {
    std::string plain(static_cast<size_t>(std::min(length, kMaxGzipBytes)), '\0');
    FillPattern(0, plain.data(), plain.size());
    fixed = GzipCompress(plain);
    length = fixed.size();
  }
  const bool cutting = !cut_text.empty();
  // The limit on body bytes before the connection is dropped. With bytes=1000 and cut=300 the head
  // still promises 1000, but the loop stops at 300 and the reply is never marked finished.
  const uint64_t cut = cutting ? ToNumber(cut_text) : UINT64_MAX;

  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  if (gzip) out += "Content-Encoding: gzip\r\n";
  // A HEAD reply has no body to frame, so it states the length even when chunked coding was asked
  // for.
  if (chunked && seen.method != "HEAD") {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    out += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  bool alive = SendAll(fd, out);
  uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  std::string piece(kPiece, '\0');
  while (alive && seen.method != "HEAD" && sent < length) {
    if (sent >= cut) break;
    // The check above guarantees that sent is below cut, and the loop condition that it is below
    // length, so the subtraction cannot wrap.
    size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, std::min(length, cut) - sent));
    if (!fixed.empty()) {
      std::memcpy(piece.data(), fixed.data() + sent, n);
    } else {
      FillPattern(sent, piece.data(), n);
    }
    std::string_view data(piece.data(), n);
    if (chunked) {
      char size_line[32];
      int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      alive = SendAll(fd, std::string_view(size_line, static_cast<size_t>(len)));
      alive = alive && SendAll(fd, data) && SendAll(fd, "\r\n");
    } else {
      alive = SendAll(fd, data);
    }
    if (alive) {
      sent += n;
      // Updated after every piece, so that a test can watch how far the sender gets while its
      // reader is slow.
      Update(index, [&](Seen& s) { s.sent_bytes = sent; });
    }
    if (rate > 0) {
      // The due time follows from the total sent since the start, so delays do not add up: at
      // 1048576 bytes per second, the first 262144 are due after 250000 us.
      const auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
      std::this_thread::sleep_until(due);
    }
  }
  const bool finished = alive && (seen.method == "HEAD" || sent == length) && !cutting;
  // The closing chunk marks the body as whole, so it is left out after a cut or a failed send; the
  // reader can then tell that the reply was broken off.
  if (finished && chunked && seen.method != "HEAD") alive = SendAll(fd, "0\r\n\r\n");
  Update(index, [&](Seen& s) {
    s.reply_finished = finished && alive;
    s.peer_left = !alive;
  });
  ::shutdown(fd, SHUT_RDWR);
}

StreamedRead StreamedExchange(uint16_t port, const std::string& request,
                              const StreamedReadOptions& options,
                              const std::function<bool(int fd)>& upload) {
  StreamedRead result;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Closes the socket on every return below, including the early ones, which leave result.complete
  // false.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return result;
  if (options.rate_bytes_per_second > 0) {
    // A small receive buffer, so that reading slowly holds the sender back soon.
    int size = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  SetTimeouts(fd, options.timeout);
  if (!SendAll(fd, request)) return result;
  // The upload runs to its end before any of the reply is read. If it returns false, the exchange
  // ends without a status.
  if (upload && !upload(fd)) return result;

  std::string buffer;
  std::optional<std::string> head = ReadHead(fd, buffer);
  if (!head) return result;
  std::string status_line;
  result.headers = ParseHeaderLines(*head, status_line);
  // In "HTTP/1.1 200 OK" the code takes positions 9 to 11, so the line needs at least 12
  // characters.
  if (status_line.size() >= 12) result.status = static_cast<int>(ToNumber(status_line.substr(9, 3)));

  auto take = [&](std::string_view data) {
    if (options.expect_pattern && !result.mismatch) {
      if (auto at = PatternMismatch(result.body_bytes, data)) result.mismatch = at;
    }
    result.body_bytes += data.size();
  };
  // These replies end with their head whatever length they declare; waiting for a body would only
  // run into the time-out.
  const bool no_body = options.head || result.status == 204 || result.status == 304 ||
                       result.status / 100 == 1;
  const bool chunked = http::EqualsIgnoreCase(result.Header("Transfer-Encoding"), "chunked");
  const std::string_view length_text = result.Header("Content-Length");
  // Left empty when the header is missing. The body then runs until the peer closes, which sets
  // closed but not complete.
  const std::optional<uint64_t> length =
      length_text.empty() ? std::nullopt : std::optional<uint64_t>(ToNumber(length_text));
  if (no_body) {
    result.complete = true;
    return result;
  }
  ChunkDecoder decoder;
  const auto start = std::chrono::steady_clock::now();
  uint64_t next_progress = 0;
  for (;;) {
    if (chunked) {
      if (!decoder.Feed(buffer, take)) return result;
      if (decoder.done()) {
        result.complete = true;
        break;
      }
    } else {
      size_t n = buffer.size();
      if (length) n = static_cast<size_t>(std::min<uint64_t>(n, *length - result.body_bytes));
      take(std::string_view(buffer).substr(0, n));
      buffer.erase(0, n);
      // A declared length of 0 is met on the first pass, before anything is read.
      if (length && result.body_bytes == *length) {
        result.complete = true;
        break;
      }
    }
    // Called on the first pass that does not finish the body, then again after at least 1 MiB
    // more. Completion itself is not reported through it.
    if (options.progress && result.body_bytes >= next_progress) {
      options.progress(result.body_bytes);
      next_progress = result.body_bytes + (1 << 20);
    }
    // Leaves in mid-body with both complete and closed false; closing the socket on return is what
    // the peer then sees.
    if (options.stop_after && result.body_bytes >= *options.stop_after) return result;
    size_t most = 256 * 1024;
    if (options.rate_bytes_per_second > 0) {
      // Each read takes at most a twentieth of a second's worth, 50000 bytes at a rate of 1000000,
      // and waits until the bytes already counted are due. The minimum of 1 keeps very low rates
      // moving.
      most = std::max<size_t>(options.rate_bytes_per_second / 20, 1);
      const auto due = start + std::chrono::microseconds(result.body_bytes * 1000000 /
                                                         options.rate_bytes_per_second);
      std::this_thread::sleep_until(due);
    }
    long n = ReadSome(fd, buffer, most);
    if (n <= 0) {
      // A reset counts as closed just like an orderly end, while a time-out leaves closed false,
      // so a stalled peer can be told from one that hung up.
      result.closed = n == 0 || errno == ECONNRESET;
      return result;
    }
  }
  // After a whole reply the relay keeps the connection open (keep-alive): only a cut closes it.
  return result;
}

ProcessMemory ReadProcessMemory(int pid) {
  ProcessMemory memory;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Both labels are six characters long, and the value is in kB: "VmRSS: 2048 kB" gives 2097152
    // bytes. Called only after a label has matched, so the line is long enough for substr.
    auto value = [&] { return ToNumber(http::TrimBlanks(std::string_view(line).substr(6))) * 1024; };
    // VmHWM is the highest resident size the process has reached and VmRSS the present one. If the
    // status file cannot be read, both fields keep their defaults.
    if (line.starts_with("VmHWM:")) memory.peak = value();
    if (line.starts_with("VmRSS:")) memory.current = value();
  }
  return memory;
}

}  // namespace relay::testing
