#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/asio.h"
#include "common/error.h"
#include "http/headers.h"
#include "server/body_source.h"

namespace relay::server {

struct RoutingState;  // http/router.h

// Reads a request body on demand. The server implements it per message, so that a handler
// that never reads the body never causes "100 Continue" to be sent.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Appends the whole body to `out`. Fails with Error::Code::kBodyTooLarge when the body
  // crosses the server's bound, and with a read error when the viewer stops sending.
  virtual asio::awaitable<Status> ReadAll(std::string& out) = 0;
  // Like ReadAll for a body within the server's streaming threshold (or any body when the
  // server has none): appends it to `out` and returns null. A larger body (a declared length
  // over the threshold, or a chunked body that grows over it) is not held: the source returned
  // hands it over in pieces, starting with any bytes already read, and `out` keeps only what it
  // held before. A declared length over the server's bound fails here, before "100 Continue".
  // A reader that never streams keeps this default, which reads whole.
  virtual asio::awaitable<Result<BodySource*>> ReadOrStream(std::string& out) {
    Status read = co_await ReadAll(out);
    if (!read.ok()) co_return read.error();
    co_return static_cast<BodySource*>(nullptr);
  }
};

// One request as the server hands it to the chain.
struct Request {
  std::string method;      // as received, letter case kept
  std::string target;      // request target as received
  std::string raw_path;    // path part of the target, percent-escapes kept
  std::string path;        // path part, percent-escapes decoded
  std::string raw_query;   // text after the first '?', not decoded; empty when none
  bool has_query = false;  // the target held a '?'
  std::string host;        // the Host header, kept apart from `headers`
  http::Headers headers;   // every other header line, canonical names, in the order received
  int version = 11;        // 10 or 11; 20 for a stream of an HTTP/2 connection

  // Peer address as "ip:port" ("[ip6]:port"); the client-address step may set a bare address.
  std::string remote_addr;
  bool tls = false;  // the request came over TLS

  std::optional<uint64_t> content_length;  // declared length, when the request declared one
  bool chunked = false;                    // Transfer-Encoding: chunked
  uint64_t body_limit = 0;                 // bound on a body read whole, in bytes

  BodyReader* body_reader = nullptr;  // null: the request has no body to read

  // When the reply must have been written (the server's write time-out from the end of the
  // header); time_point::max() when the server sets none. Work done for the reply should end
  // by then.
  std::chrono::steady_clock::time_point write_deadline =
      std::chrono::steady_clock::time_point::max();

  // Emitted (terminal) when the viewer's connection goes away while the request is handled.
  asio::cancellation_slot cancellation;

  RoutingState* routing = nullptr;  // attached by the top-level router

  // Reads the body whole into `out`; a request without a body leaves `out` empty.
  asio::awaitable<Status> ReadBody(std::string& out) {
    if (body_reader == nullptr) co_return Status{};
    co_return co_await body_reader->ReadAll(out);
  }
  // Reads the body whole into `out`, or hands over a source for a large one (see
  // BodyReader::ReadOrStream); a request without a body leaves `out` empty and returns null.
  asio::awaitable<Result<BodySource*>> ReadOrStreamBody(std::string& out) {
    if (body_reader == nullptr) co_return static_cast<BodySource*>(nullptr);
    co_return co_await body_reader->ReadOrStream(out);
  }
};

}  // namespace relay::server
