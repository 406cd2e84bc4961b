#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/asio.h"
#include "common/error.h"
#include "server/request.h"
#include "server/request_parser.h"
#include "server/stream_writer.h"

namespace relay::server {

class Connection;

// Everything one request on a connection carries, from its first byte to its reply: the request
// and its parser, the deadlines, where its body stands, the handler's cancellation. A connection
// makes one afresh (in place, inside itself) for each request and drops it when the reply is
// out, so nothing of one request leaks into the next. Touched only on the connection's strand.
struct Exchange {
  using Clock = std::chrono::steady_clock;

  // The body of this request, read on demand through the connection it came on.
  class Body final : public BodyReader {
   public:
    explicit Body(Connection& connection) : connection_(connection) {}
    asio::awaitable<Status> ReadAll(std::string& out) override;  // connection.cpp
    asio::awaitable<Result<BodySource*>> ReadOrStream(std::string& out) override;

   private:
    Connection& connection_;
  };

  // A large body handed to the handler in pieces.
  class Stream final : public BodySource {
   public:
    explicit Stream(Connection& connection) : connection_(connection) {}
    asio::awaitable<Result<std::string>> Next() override;  // connection.cpp
    void Stop() override;                                  // connection.cpp

   private:
    Connection& connection_;
  };

  // Where a streamed reply goes: the connection's socket.
  class ReplyOut final : public StreamTransport {
   public:
    explicit ReplyOut(Connection& connection) : connection_(connection) {}
    // connection.cpp
    asio::awaitable<Status> Send(std::span<const asio::const_buffer> buffers) override;
    bool MustClose() override;
    void Cut(bool reset) override;

   private:
    Connection& connection_;
  };

  // `generation` tells this request apart from the others on its connection.
  Exchange(Connection& connection, uint64_t generation, Clock::time_point read_deadline)
      : body_reader(connection),
        body_stream(connection),
        reply_out(connection),
        generation(generation),
        read_deadline(read_deadline) {}
  // The parser and the body reader refer to members; the object stays where it was made.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Request request;
  RequestParser parser{request};
  Body body_reader;
  Stream body_stream;
  ReplyOut reply_out;
  const uint64_t generation;

  // The read deadline runs from the request's first byte; the write deadline from the end of
  // its header (time_point::max() for none).
  Clock::time_point read_deadline;
  Clock::time_point write_deadline = Clock::time_point::max();

  bool has_body = false;
  bool body_done = false;
  std::optional<Error> body_error;  // kept: a failed body read fails the same way again
  bool expect_continue = false;     // "100 Continue" is owed before the body is read
  bool continue_sent = false;
  bool body_streamed = false;  // the body goes to the handler through body_stream
  std::string first_piece;     // bytes read before the body turned out large, handed over first
  bool piece_pending = false;  // a Next is reading from the socket

  bool stream_write_pending = false;  // a streamed reply's write is under way

  bool handler_running = false;
  bool watching = false;  // a peek for the viewer's departure is pending
  bool cancel_emitted = false;
  asio::cancellation_signal cancel;
};

}  // namespace relay::server
