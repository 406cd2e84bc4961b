#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/asio.h"
#include "common/error.h"
#include "server/buffered_response.h"
#include "server/byte_stream.h"
#include "server/exchange.h"
#include "server/link.h"

namespace relay::server {

struct ServerCore;

// One accepted connection: reads requests one after another, runs the handler for each and
// writes its reply. Runs as one coroutine on the strand of its socket; everything here is
// touched only on that strand. What lives across requests is kept here; each request's own
// state is an Exchange, made afresh for it.
class Connection final : public Link, public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket);
  // Over a stream that may be TLS; `received` holds bytes already read from it (the start of
  // the first request).
  Connection(std::shared_ptr<ServerCore> core, ByteStream stream, std::string_view received);

  // Starts serving on the socket's strand.
  static void Start(std::shared_ptr<Connection> connection);

  // Thread-safe. Closes the connection if it waits for its next request with no byte of it
  // arrived, or if it was accepted at least `new_grace` ago and nothing has arrived on it yet.
  // A request whose first bytes have arrived is left to finish.
  void CloseIfIdle(Clock::duration new_grace) override;
  // Thread-safe. Closes the connection whatever it does; a running handler sees its request
  // cancelled.
  void ForceClose() override;
  std::string_view protocol() const override { return protocols::kHttp11; }

 private:
  friend class Exchange::Body;
  friend class Exchange::Stream;
  friend class Exchange::ReplyOut;

  // A time-out on socket operations: when it fires, the socket's operations are cancelled.
  struct Deadline {
    explicit Deadline(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    uint64_t generation = 0;
    bool armed = false;
    bool fired = false;
  };

  // kNew: accepted, nothing received yet. kActive: a request has begun (its first byte has
  // arrived) and is not answered yet. kIdle: between requests, waiting for the next one.
  enum class State : uint8_t { kNew, kActive, kIdle };

  static asio::awaitable<void> Run(std::shared_ptr<Connection> self);
  asio::awaitable<void> Serve();
  // Handles one request whose first bytes are available. Returns whether to keep the
  // connection for another request.
  asio::awaitable<bool> ServeRequest(Clock::time_point request_start);
  // Reads the request head into the exchange; false when the request was refused or the
  // connection ended.
  asio::awaitable<bool> ReadHead(Exchange& exchange);
  // Runs the handler; false when it aborted the reply (or failed unexpectedly).
  asio::awaitable<bool> RunHandler(Exchange& exchange, BufferedResponse& response);
  // Reads the body into `out` (nullptr drops it) under `limit` bytes.
  asio::awaitable<Status> ReadBody(std::string* out, uint64_t limit);
  // Reads a body within the streaming threshold into `out`; hands a larger one over as the
  // exchange's body source.
  asio::awaitable<Result<BodySource*>> ReadOrStreamBody(std::string& out);
  // The next piece of a streamed body; empty at its end.
  asio::awaitable<Result<std::string>> NextBodyPiece();
  void StopBody();
  // Sends "100 Continue" when the viewer waits for it; the error is kept as the body's.
  asio::awaitable<Status> SendContinueIfOwed(Exchange& exchange, Clock::time_point deadline);
  // What handing the buffered bytes to the parser gave.
  enum class Fed { kDone, kFailed, kAgain, kNeedBytes };
  // Hands what is buffered to the parser; kFailed sets `ec`, kAgain asks for another round
  // before reading.
  Fed FeedBuffered(Exchange& exchange, boost::system::error_code& ec);
  // Feeds the parser from the socket until the body is complete, or until more than
  // `stop_above` body bytes have been received.
  asio::awaitable<boost::system::error_code> PumpBody(Exchange& exchange,
                                                      uint64_t stop_above = UINT64_MAX);
  // Feeds the parser (whose sink is one piece) until the piece is large enough, or holds bytes
  // and no more are waiting, or the body is complete. Each read has its own read time-out.
  asio::awaitable<boost::system::error_code> PumpPiece(Exchange& exchange,
                                                       const std::string& piece);
  // Ends a request whose reply was streamed; returns whether to keep the connection.
  asio::awaitable<bool> FinishStreamed(Exchange& exchange, const ReplyStream& stream);
  // Reads and drops a body the handler left unread, when it is small. Returns whether the
  // connection can carry another request.
  asio::awaitable<bool> DiscardBody(Exchange& exchange);
  // Answers with the plain error reply for `status` and closes; returns false.
  asio::awaitable<bool> Refuse(int status);

  // Socket operations under a deadline (time_point::max() for none).
  asio::awaitable<boost::system::error_code> WaitReadable(Clock::time_point deadline);
  asio::awaitable<boost::system::error_code> ReadMore(Clock::time_point deadline, size_t chunk);
  template <typename Buffers>
  asio::awaitable<boost::system::error_code> WriteAll(const Buffers& buffers,
                                                      Clock::time_point deadline);
  // A streamed reply's write: its own time-out (a body read may be pending meanwhile).
  asio::awaitable<Status> SendStreamed(std::span<const asio::const_buffer> buffers);
  void ArmTimer(Deadline& deadline, Clock::time_point at);
  bool DisarmTimer(Deadline& deadline);  // returns whether the deadline fired

  // Watches for the viewer going away while the handler runs.
  void StartWatching();
  void StopWatching();
  void OnWatch(const boost::system::error_code& ec, uint64_t generation);
  void EmitCancel();

  void CloseSocket();
  asio::awaitable<void> LingeringClose();
  Clock::time_point DeadlineAfter(Clock::time_point start, Clock::duration limit) const;

  std::shared_ptr<ServerCore> core_;
  ByteStream stream_;
  asio::ip::tcp::socket& socket_;  // the TCP socket beneath stream_
  Deadline io_deadline_;           // reads, and the writes of held replies
  Deadline stream_deadline_;       // the writes of a streamed reply
  boost::beast::flat_buffer buffer_;
  std::string remote_addr_;
  Clock::time_point accepted_at_;
  State state_ = State::kNew;
  bool closed_ = false;

  char peek_byte_ = 0;

  // The request being served, if any; built in place for each one.
  std::optional<Exchange> exchange_;
  uint64_t exchanges_ = 0;  // requests begun on this connection
};

}  // namespace relay::server
