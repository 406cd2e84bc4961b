#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/error.h"
#include "http/headers.h"

namespace relay::server {

// The reply being built. Handlers set headers, write a status once and write body bytes; the
// server sends the reply when the handler returns. Wrappers (the access-log recorders) forward
// every call to the writer they wrap.
//
// A reply too large to hold is streamed instead: StartStream sends the head at once, each
// WriteStream sends one body piece and completes when the piece is on its way (the handler
// cannot run ahead of the socket by more than the piece and the kernel's send buffer), EndStream
// completes the message. A streamed reply that is not ended (AbortStream, a failed write, the
// handler returning or throwing first) is left cut on the wire and its connection closes, so
// that no viewer can take it for a whole one. Each write is bounded by the write time-out on its
// own. The synchronous Write after StartStream cuts the stream. One streaming call at a time,
// each awaited before the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply's header lines; later steps may replace values set by earlier ones.
  virtual http::Headers& header() = 0;
  // Sets the status. Only the first call counts; later ones are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; the first write without a status sets 200. Returns the bytes accepted.
  virtual size_t Write(std::string_view data) = 0;
  // The same, taking the buffer itself: a reply body written once is never copied.
  virtual size_t Write(std::string&& data) = 0;
  // Marks the header as written without choosing a status (200 if none is set later).
  virtual void Flush() = 0;

  // Sends the head now: the status written (200 if none), the header lines, and the framing:
  // Content-Length when `length` is known, otherwise chunked coding (HTTP/1.1) or the body
  // until the connection closes (HTTP/1.0). HEAD, 1xx, 204 and 304 replies carry no body.
  virtual asio::awaitable<Status> StartStream(std::optional<uint64_t> length) = 0;
  // Sends one body piece (an empty one sends nothing). Returns the body bytes that went out:
  // the piece's size, or 0 where the reply has no body. On an error the stream is cut.
  virtual asio::awaitable<Result<size_t>> WriteStream(std::string_view piece) = 0;
  // Completes the body (the final chunk). Fails, and cuts, when fewer bytes than the declared
  // length were sent.
  virtual asio::awaitable<Status> EndStream() = 0;
  // Cuts the streamed reply: nothing more goes out and the connection closes. `cause` is kept
  // for the writer's owner; the server itself writes no record of it.
  virtual void AbortStream(const Error& cause) = 0;
};

}  // namespace relay::server
