#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/tls_server.h"

namespace relay::testing {

// The bodies the generator sends and expects: byte i is PatternByte(i). The pattern repeats
// only every kPatternPeriod bytes, a prime, so a piece lost, repeated or out of order shows.
inline constexpr size_t kPatternPeriod = 1048573;
char PatternByte(uint64_t offset);
// Fills `out` with the pattern from `offset` on.
void FillPattern(uint64_t offset, char* out, size_t n);
// The offset of the first byte of `data` (starting at `offset` in the body) that is not the
// pattern's; nullopt when all are.
std::optional<uint64_t> PatternMismatch(uint64_t offset, std::string_view data);

// A plain HTTP/1.1 store stand-in on 127.0.0.1 that makes its reply bodies as it sends them, so
// that a reply can be larger than memory. The request's query says what to send:
//   bytes=N      the body's size (the pattern above)
//   chunked=1    chunked coding instead of a Content-Length
//   cut=M        close the connection after M body bytes (a store dying mid-body)
//   rate=R       at most about R bytes per second
//   gzip=1       the body is the gzip coding of the pattern (N bytes before coding; at most
//                64 MiB), sent with Content-Encoding: gzip
// HEAD gets the head alone with the Content-Length a GET would get. A request body is read as
// it comes (declared or chunked) and checked against the pattern. One thread per connection:
// for tests only.
class BodyGenerator {
 public:
  struct Seen {
    std::string method;
    std::string target;
    HeaderLines headers;
    uint64_t body_bytes = 0;                     // request body received
    std::optional<uint64_t> body_mismatch;       // first request-body byte off the pattern
    bool body_chunked = false;
    uint64_t sent_bytes = 0;                     // reply body bytes written
    bool reply_finished = false;                 // the whole reply body was written
    bool peer_left = false;                      // a write failed: the client went away

    std::string_view Header(std::string_view name) const;
  };

  BodyGenerator();
  ~BodyGenerator();
  BodyGenerator(const BodyGenerator&) = delete;
  BodyGenerator& operator=(const BodyGenerator&) = delete;

  uint16_t port() const { return port_; }
  std::string Origin() const;

  std::vector<Seen> Requests() const;
  // Waits (at most `timeout`) until `done` holds for the requests seen so far.
  bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& done,
               std::chrono::milliseconds timeout) const;
  // Reply bytes written to every client so far.
  uint64_t SentBytes() const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  void Update(size_t index, const std::function<void(Seen&)>& change);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// A client's view of one streamed reply, read without holding it.
struct StreamedRead {
  int status = 0;
  HeaderLines headers;
  uint64_t body_bytes = 0;                  // body bytes after de-chunking
  std::optional<uint64_t> mismatch;         // first body byte off the pattern
  bool complete = false;                    // the last chunk, or all of Content-Length, arrived
  bool closed = false;                      // the relay closed the connection afterwards

  std::string_view Header(std::string_view name) const;
};

struct StreamedReadOptions {
  bool head = false;                       // the request is a HEAD
  size_t rate_bytes_per_second = 0;        // read no faster than this (0: as fast as it comes)
  std::optional<uint64_t> stop_after;      // close the connection after this many body bytes
  bool expect_pattern = true;              // check the body against the pattern
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // per read
  // Called now and then while reading (for sampling the relay's memory).
  std::function<void(uint64_t body_bytes)> progress;
};

// Sends `request` (a whole HTTP/1.1 request) to 127.0.0.1:port and reads the reply as it comes.
// `upload`, when set, is called after the request head to send the body in pieces.
StreamedRead StreamedExchange(uint16_t port, const std::string& request,
                              const StreamedReadOptions& options = {},
                              const std::function<bool(int fd)>& upload = nullptr);

// The peak and current resident memory of a process, from /proc/<pid>/status, in bytes.
struct ProcessMemory {
  uint64_t peak = 0;     // VmHWM
  uint64_t current = 0;  // VmRSS
};
ProcessMemory ReadProcessMemory(int pid);

}  // namespace relay::testing
