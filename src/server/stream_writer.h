#pragma once

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/asio.h"
#include "common/error.h"
#include "server/reply_head.h"

namespace relay::server {

class BufferedResponse;

// Where a streamed reply's bytes go: the connection it answers on.
class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  // Writes all of `buffers`, within the write time-out counted from now. The error names the
  // cause: "i/o timeout" (Error::Code::kTimeout), the viewer gone (Error::Code::kCanceled), or
  // the socket's error.
  virtual asio::awaitable<Status> Send(std::span<const asio::const_buffer> buffers) = 0;
  // Whether the connection must close after this reply, as far as known when the head goes
  // out: the request asks for it, a graceful stop began, the request body is not read yet.
  virtual bool MustClose() = 0;
  // Ends the connection at once: nothing more goes out. `reset` sends a reset instead of a
  // plain close, for a body that only the close delimits.
  virtual void Cut(bool reset) = 0;
};

// One streamed reply: the head, then the body pieces framed as the head announced, then the
// end. Any failure, or a body that breaks its declared length, cuts the connection. Touched only
// on the connection's strand, one call at a time.
class ReplyStream {
 public:
  // `framing` tells the request's method and version; whether to close is decided at Start.
  ReplyStream(StreamTransport& transport, ReplyFraming framing)
      : transport_(transport), framing_(framing) {}

  asio::awaitable<Status> Start(const BufferedResponse& response, std::optional<uint64_t> length);
  asio::awaitable<Result<size_t>> Write(std::string_view piece);
  asio::awaitable<Status> End();
  void Abort(const Error& cause);

  // Start was called, or the reply was cut before it: either way the handler's buffered reply
  // is not sent. Write and End before Start fail without any effect.
  bool started() const { return state_ != State::kIdle; }
  // The message is whole on the wire.
  bool ended() const { return state_ == State::kEnded; }
  // The connection closes after the reply (announced in the head, or implied by its framing).
  bool close_after() const { return framing_.close; }
  StreamBody body() const { return body_; }
  uint64_t bytes_sent() const { return sent_; }
  // Why the stream was cut, when it was.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  enum class State : uint8_t { kIdle, kOpen, kEnded, kCut };

  Error Fail(Error error);
  asio::awaitable<Status> SendOrCut(std::span<const asio::const_buffer> buffers);

  StreamTransport& transport_;
  ReplyFraming framing_;
  State state_ = State::kIdle;
  StreamBody body_ = StreamBody::kNone;
  std::optional<uint64_t> length_;
  uint64_t sent_ = 0;
  std::optional<Error> failure_;
};

}  // namespace relay::server
