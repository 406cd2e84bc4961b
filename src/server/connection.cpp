#include "server/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <utility>

#include "http/status_text.h"
#include "http/url.h"
#include "logger/plain_stderr.h"
#include "server/listener.h"
#include "server/remote_address.h"
#include "server/reply_head.h"
#include "server/request_target.h"
#include "server/server_core.h"
#include "server/texts.h"

// GCC 12 mistakes Asio's coroutine-frame allocator pair (aligned_alloc inlined into the
// frame's operator new, free behind its operator delete) for a mismatch in large frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace relay::server {
namespace {

namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t kHeaderReadChunk = 8 * 1024;
constexpr size_t kBodyReadChunk = 64 * 1024;
// A piece of a streamed body is handed over once it holds this much, or sooner when no more
// bytes are waiting.
constexpr size_t kBodyPieceTarget = 256 * 1024;
// An unread body up to this size is read off after the reply so the connection stays usable.
constexpr uint64_t kMaxDiscard = 256 * 1024;
// After an error reply the rest of the request is drained this long before closing, so that
// the peer reads the reply instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Beyond its buffer's contents, a connection between requests keeps no more than this.
constexpr size_t kIdleBufferKeep = 16 * 1024;

std::string RawErrorReply(int status, std::string_view extra_head = {}) {
  std::string text = std::to_string(status);
  text.push_back(' ');
  text.append(http::StatusText(status));
  std::string out(texts::kPlainErrorVersion);
  out.append(text);
  out.append(extra_head);
  out.append(texts::kPlainErrorHead);
  out.append(text);
  return out;
}

Error BodyError(const error_code& ec) {
  if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow) {
    return Error(std::string(texts::kBodyTooLarge), Error::Code::kBodyTooLarge);
  }
  if (ec == boost::beast::error::timeout) {
    return Error(std::string(texts::kTimeout), Error::Code::kTimeout);
  }
  if (ec == asio::error::eof || ec == bhttp::error::partial_message) {
    return Error(std::string(texts::kUnexpectedEof));
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
    return Error(std::string(texts::kMalformedChunked));
  }
  return Error(SystemErrorText(ec));
}

// 505 for a request line naming a later major version ("HTTP/2.0"), 400 for anything else
// the parser cannot read as HTTP/1.x.
int VersionStatus(const boost::beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos || eol < 8) return 400;
  std::string_view version = data.substr(eol - 8, 8);
  bool shaped = version.substr(0, 5) == "HTTP/" && version[6] == '.' && version[5] >= '2' &&
                version[5] <= '9' && version[7] >= '0' && version[7] <= '9';
  return shaped ? 505 : 400;
}

// Whether the request lets the connection carry another request after this one.
bool RequestKeepsAlive(const Request& request) {
  bool close = request.headers.HasToken("Connection", "close");
  if (request.version == 10) {
    // A chunked body means nothing to an HTTP/1.0 peer: what follows on the wire cannot be
    // trusted to be the next request, whatever the peer says about keeping the connection.
    if (request.chunked) return false;
    return !close && request.headers.HasToken("Connection", "keep-alive");
  }
  return !close;
}

// Read errors that mean the viewer is gone, rather than silent or speaking badly.
bool ViewerLeft(const error_code& ec) {
  return ec == asio::error::eof || ec == bhttp::error::partial_message ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

asio::awaitable<Status> Exchange::Body::ReadAll(std::string& out) {
  co_return co_await connection_.ReadBody(&out, connection_.core_->body_limit);
}

asio::awaitable<Result<BodySource*>> Exchange::Body::ReadOrStream(std::string& out) {
  co_return co_await connection_.ReadOrStreamBody(out);
}

asio::awaitable<Result<std::string>> Exchange::Stream::Next() {
  co_return co_await connection_.NextBodyPiece();
}

void Exchange::Stream::Stop() { connection_.StopBody(); }

asio::awaitable<Status> Exchange::ReplyOut::Send(std::span<const asio::const_buffer> buffers) {
  co_return co_await connection_.SendStreamed(buffers);
}

bool Exchange::ReplyOut::MustClose() {
  const Exchange& exchange = *connection_.exchange_;
  return connection_.core_->shutting_down || !RequestKeepsAlive(exchange.request) ||
         !exchange.body_done || connection_.half_closed_;
}

void Exchange::ReplyOut::Cut(bool reset) {
  if (reset && !connection_.closed_) {
    // A reset rather than an end of stream: a body that only the close delimits would
    // otherwise look whole.
    ::linger hard{1, 0};
    ::setsockopt(connection_.socket_.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    error_code ignored;
    connection_.socket_.close(ignored);
  }
  connection_.CloseSocket();
}

Connection::Connection(std::shared_ptr<ServerCore> core, tcp::socket socket)
    : Connection(std::move(core), ByteStream(std::move(socket)), {}) {}

Connection::Connection(std::shared_ptr<ServerCore> core, ByteStream stream,
                       std::string_view received)
    : core_(std::move(core)),
      stream_(std::move(stream)),
      socket_(stream_.socket()),
      io_deadline_(socket_.get_executor()),
      stream_deadline_(socket_.get_executor()),
      accepted_at_(Clock::now()),
      half_close_check_(socket_.get_executor()) {
  error_code ec;
  tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (!ec) remote_addr_ = FormatRemoteAddress(peer);
  client_ = ClientOf(remote_addr_);
  socket_.set_option(tcp::no_delay(true), ec);
  // Viewers that vanish without a FIN (sleeping laptops) are found by TCP keep-alive.
  socket_.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = 15;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  if (!received.empty()) {
    buffer_.commit(asio::buffer_copy(buffer_.prepare(received.size()), asio::buffer(received)));
  }
}

void Connection::Start(std::shared_ptr<Connection> connection) {
  auto executor = connection->socket_.get_executor();
  asio::co_spawn(executor, Run(std::move(connection)), asio::detached);
}

void Connection::CloseIfIdle(Clock::duration new_grace) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), new_grace] {
    if (self->closed_ || self->state_ == State::kActive) return;
    if (self->state_ == State::kNew && Clock::now() - self->accepted_at_ < new_grace) return;
    // Bytes already received (or on their way up from the socket) begin a request, even if
    // the coroutine has not looked at them yet.
    error_code ec;
    if (self->buffer_.size() != 0 || self->socket_.available(ec) != 0) return;
    self->CloseSocket();
  });
}

void Connection::ForceClose() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->EmitCancel();
    self->CloseSocket();
  });
}

asio::awaitable<void> Connection::Run(std::shared_ptr<Connection> self) {
  try {
    co_await self->Serve();
  } catch (const std::exception& e) {
    std::string line(texts::kLogConnectionFrom);
    line.append(self->remote_addr_).append(texts::kLogConnectionFailed).append(e.what());
    log::WritePlainStderr(line);
  }
  self->CloseSocket();
  self->ticket_.Release();
  self->core_->Unregister(self.get());
}

asio::awaitable<void> Connection::Serve() {
  // The first request's read time-out runs from the accept; later ones from their first byte.
  if (buffer_.size() == 0 &&
      co_await WaitReadable(DeadlineAfter(accepted_at_, core_->read_timeout))) {
    co_return;
  }
  Clock::time_point start = accepted_at_;
  for (;;) {
    // A request's first byte is here: from now on a graceful stop lets it finish.
    state_ = State::kActive;
    ticket_.SetIdle(false);
    if (closed_ || !co_await ServeRequest(start)) co_return;
    state_ = State::kIdle;
    ticket_.SetIdle(true);
    if (core_->shutting_down) co_return;
    if (buffer_.size() == 0 &&
        co_await WaitReadable(DeadlineAfter(Clock::now(), core_->idle_timeout))) {
      co_return;
    }
    start = Clock::now();
  }
}

asio::awaitable<bool> Connection::ServeRequest(Clock::time_point request_start) {
  exchange_.emplace(*this, ++exchanges_, DeadlineAfter(request_start, core_->read_timeout));
  // The exchange goes with the reply, on every path out of here.
  struct ExchangeEnd {
    std::optional<Exchange>& exchange;
    ~ExchangeEnd() { exchange.reset(); }
  } exchange_end{exchange_};
  Exchange& exchange = *exchange_;
  Request& request = exchange.request;

  if (!co_await ReadHead(exchange)) co_return false;
  exchange.write_deadline = DeadlineAfter(Clock::now(), core_->write_timeout);

  RequestParser& parser = exchange.parser;
  const int host_lines = parser.host_lines();
  if (host_lines > 1 || (host_lines == 0 && request.version == 11 && request.method != "CONNECT")) {
    co_return co_await Refuse(400);
  }
  if (parser.transfer_encoding_lines() > 1 ||
      (parser.transfer_encoding_lines() == 1 &&
       !http::EqualsIgnoreCase(http::TrimBlanks(parser.transfer_encoding()), "chunked"))) {
    co_return co_await Refuse(501);
  }

  std::optional<RequestTarget> target = ParseRequestTarget(request.target, request.method);
  if (!target) co_return co_await Refuse(400);
  request.raw_path.assign(target->raw_path);
  request.raw_query.assign(target->raw_query);
  request.has_query = target->has_query;
  if (!target->authority.empty()) request.host.assign(target->authority);
  if (target->asterisk) {
    request.path = "*";
  } else {
    std::optional<std::string> path = http::PathUnescape(target->raw_path);
    if (!path) co_return co_await Refuse(400);
    request.path = std::move(*path);
  }
  if (core_->memory.under_pressure() && request.path != core_->options.memory_exempt_path) {
    core_->admission.CountPressureRefusal();
    co_return co_await Refuse(503, texts::kRetryAfterLine);
  }

  if (auto length = parser.content_length()) request.content_length = *length;
  request.chunked = parser.chunked();
  exchange.has_body = request.chunked || request.content_length.value_or(0) > 0;
  exchange.body_done = !exchange.has_body;

  if (std::string_view expect = request.headers.Get("Expect"); !expect.empty()) {
    if (!http::EqualsIgnoreCase(http::TrimBlanks(expect), "100-continue")) {
      co_return co_await Refuse(417);
    }
    exchange.expect_continue = exchange.has_body && request.version == 11;
  }

  request.body_limit = core_->body_limit;
  request.body_reader = exchange.has_body ? &exchange.body_reader : nullptr;
  request.remote_addr = remote_addr_;
  request.tls = stream_.tls();
  request.cancellation = exchange.cancel.slot();
  request.write_deadline = exchange.write_deadline;

  ReplyFraming framing;
  framing.head_request = request.method == "HEAD";
  framing.http10 = request.version == 10;

  BufferedResponse response;
  ReplyStream stream(exchange.reply_out, framing);
  response.AttachStream(&stream);
  if (target->asterisk && request.method == "OPTIONS") {
    // Server-wide OPTIONS: nothing to route, nothing to say.
    response.header().Set("Content-Length", "0");
    response.WriteHeader(200);
  } else {
    if (!co_await RunHandler(exchange, response)) co_return false;
  }

  if (response.superfluous_status()) log::WritePlainStderr(texts::kLogSuperfluousStatus);
  if (stream.started()) co_return co_await FinishStreamed(exchange, stream);

  framing.close = core_->shutting_down || !RequestKeepsAlive(request) ||
                  ReplyAsksClose(response.headers()) || half_closed_;
  if (!exchange.body_done && !co_await DiscardBody(exchange)) framing.close = true;
  const bool body_unread = !exchange.body_done;

  std::string head = BuildReplyHead(response, framing, HttpDateNow());
  error_code ec;
  if (SendsBody(response, framing)) {
    // The body goes out from the handler's own buffer.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body())};
    ec = co_await WriteAll(buffers, exchange.write_deadline);
  } else {
    ec = co_await WriteAll(asio::buffer(head), exchange.write_deadline);
  }
  if (ec) co_return false;
  if (framing.close) {
    if (body_unread) co_await LingeringClose();
    co_return false;
  }
  if (buffer_.size() == 0 || buffer_.capacity() > kIdleBufferKeep) buffer_.shrink_to_fit();
  co_return true;
}

asio::awaitable<bool> Connection::FinishStreamed(Exchange& exchange, const ReplyStream& stream) {
  // A reply not ended is cut: the connection goes without another byte.
  if (!stream.ended()) co_return false;
  if (stream.close_after()) {
    // A body that the close delimits must not end in a reset (bytes the viewer sent after the
    // request would cause one): the send side closes first, the rest is drained briefly.
    if (!exchange.body_done || stream.body() == StreamBody::kUntilClose) co_await LingeringClose();
    co_return false;
  }
  if (buffer_.size() == 0 || buffer_.capacity() > kIdleBufferKeep) buffer_.shrink_to_fit();
  co_return true;
}

asio::awaitable<bool> Connection::ReadHead(Exchange& exchange) {
  RequestParser& parser = exchange.parser;
  parser.header_limit(core_->header_limit);
  // What the header holds counts against the process's header budget until it is complete.
  reading_head_ = true;
  struct HeadEnd {
    Connection& connection;
    ~HeadEnd() {
      connection.reading_head_ = false;
      if (connection.header_reported_) connection.ticket_.SetHeaderBytes(0);
      connection.header_reported_ = false;
    }
  } head_end{*this};
  // The limit a handler reads under is applied as the body is taken; the parser's own would
  // refuse a large declared length before any handler had a say.
  parser.body_limit(boost::none);
  parser.eager(false);
  for (;;) {
    if (buffer_.size() != 0) {
      error_code ec;
      size_t n = parser.put(buffer_.data(), ec);
      if (ec == bhttp::error::bad_version) co_return co_await Refuse(VersionStatus(buffer_));
      buffer_.consume(n);
      if (parser.is_header_done()) co_return true;
      if (ec == bhttp::error::header_limit) co_return co_await Refuse(431);
      if (ec && ec != bhttp::error::need_more) co_return co_await Refuse(400);
      if (!ec && n != 0) continue;
    }
    // A peer that goes quiet, closes or times out mid-header gets no reply.
    error_code ec = co_await ReadMore(exchange.read_deadline, kHeaderReadChunk);
    // Closed under the header budget: its read may have ended either way.
    if (header_evicted_) co_return co_await RefuseForBudget();
    if (ec) co_return false;
    ticket_.SetHeaderBytes(buffer_.capacity());
    header_reported_ = true;
  }
}

asio::awaitable<bool> Connection::RunHandler(Exchange& exchange, BufferedResponse& response) {
  bool completed = true;
  exchange.handler_running = true;
  if (!exchange.has_body) StartWatching();
  try {
    co_await core_->handler(response, exchange.request);
  } catch (const AbortHandler&) {
    completed = false;
  } catch (const std::exception& e) {
    std::string line(texts::kLogPanicServing);
    line.append(remote_addr_).append(": ").append(e.what());
    log::WritePlainStderr(line);
    completed = false;
  } catch (...) {
    std::string line(texts::kLogPanicServing);
    line.append(remote_addr_);
    log::WritePlainStderr(line);
    completed = false;
  }
  exchange.handler_running = false;
  StopWatching();
  exchange.cancel.slot().clear();
  co_return completed;
}

Connection::Fed Connection::FeedBuffered(Exchange& exchange, error_code& ec) {
  RequestParser& parser = exchange.parser;
  ec = {};
  const size_t n = parser.put(buffer_.data(), ec);
  buffer_.consume(n);
  if (parser.is_done()) {
    exchange.body_done = true;
    return Fed::kDone;
  }
  if (ec && ec != bhttp::error::need_more) return Fed::kFailed;
  return !ec && n != 0 ? Fed::kAgain : Fed::kNeedBytes;
}

asio::awaitable<error_code> Connection::PumpBody(Exchange& exchange, uint64_t stop_above) {
  RequestParser& parser = exchange.parser;
  parser.eager(true);
  for (;;) {
    if (buffer_.size() != 0) {
      error_code ec;
      const Fed fed = FeedBuffered(exchange, ec);
      if (fed == Fed::kDone) co_return error_code{};
      if (fed == Fed::kFailed) co_return ec;
      if (parser.body_received() > stop_above) co_return error_code{};
      if (fed == Fed::kAgain) continue;
    }
    if (error_code ec = co_await ReadMore(exchange.read_deadline, kBodyReadChunk)) co_return ec;
  }
}

asio::awaitable<error_code> Connection::PumpPiece(Exchange& exchange, const std::string& piece) {
  RequestParser& parser = exchange.parser;
  parser.eager(true);
  for (;;) {
    if (buffer_.size() != 0) {
      error_code ec;
      const Fed fed = FeedBuffered(exchange, ec);
      if (fed == Fed::kDone) co_return error_code{};
      if (fed == Fed::kFailed) co_return ec;
      if (fed == Fed::kAgain && buffer_.size() != 0) continue;
    }
    if (piece.size() >= kBodyPieceTarget) co_return error_code{};
    error_code ignored;
    if (!piece.empty() && socket_.available(ignored) == 0) co_return error_code{};
    Clock::time_point deadline = DeadlineAfter(Clock::now(), core_->read_timeout);
    if (error_code ec = co_await ReadMore(deadline, kBodyReadChunk)) co_return ec;
  }
}

asio::awaitable<Status> Connection::ReadBody(std::string* out, uint64_t limit) {
  if (!exchange_) co_return Status{};
  Exchange& exchange = *exchange_;
  if (exchange.body_error) co_return *exchange.body_error;
  if (exchange.body_streamed) co_return Error(std::string(texts::kBodyStreamed));
  if (exchange.body_done) co_return Status{};
  RequestParser& parser = exchange.parser;
  if (auto declared = parser.content_length(); declared && *declared > limit) {
    // Refused before a byte is read (and before "100 Continue" invites it).
    exchange.body_error = BodyError(bhttp::error::body_limit);
    co_return *exchange.body_error;
  }
  if (Status sent = co_await SendContinueIfOwed(exchange, exchange.write_deadline); !sent.ok()) {
    co_return sent;
  }
  parser.SetBodySink(out, limit);
  error_code ec = co_await PumpBody(exchange);
  parser.SetBodySink(nullptr, UINT64_MAX);
  if (ec) {
    exchange.body_error = BodyError(ec);
    co_return *exchange.body_error;
  }
  if (exchange.handler_running) StartWatching();
  co_return Status{};
}

asio::awaitable<Status> Connection::SendContinueIfOwed(Exchange& exchange,
                                                       Clock::time_point deadline) {
  if (!exchange.expect_continue || exchange.continue_sent) co_return Status{};
  exchange.continue_sent = true;
  if (error_code ec = co_await WriteAll(asio::buffer(texts::kContinue), deadline)) {
    const bool timeout = ec == boost::beast::error::timeout;
    exchange.body_error = Error(timeout ? std::string(texts::kTimeout) : SystemErrorText(ec),
                                timeout ? Error::Code::kTimeout : Error::Code::kGeneric);
    co_return *exchange.body_error;
  }
  co_return Status{};
}

asio::awaitable<Result<BodySource*>> Connection::ReadOrStreamBody(std::string& out) {
  const uint64_t threshold = core_->stream_threshold;
  if (!exchange_ || threshold == 0) {
    Status read = co_await ReadBody(&out, core_->body_limit);
    if (!read.ok()) co_return read.error();
    co_return static_cast<BodySource*>(nullptr);
  }
  Exchange& exchange = *exchange_;
  if (exchange.body_error) co_return *exchange.body_error;
  if (exchange.body_streamed) co_return Error(std::string(texts::kBodyStreamed));
  if (exchange.body_done) co_return static_cast<BodySource*>(nullptr);
  RequestParser& parser = exchange.parser;
  if (auto declared = parser.content_length(); declared) {
    if (*declared <= threshold || *declared > core_->body_limit) {
      // Held whole, or refused before a byte is read.
      Status read = co_await ReadBody(&out, core_->body_limit);
      if (!read.ok()) co_return read.error();
      co_return static_cast<BodySource*>(nullptr);
    }
    // Nothing is read (and no "100 Continue" sent) until the handler pulls.
    exchange.body_streamed = true;
    co_return &exchange.body_stream;
  }
  // Chunked: held while it stays within the threshold.
  if (Status sent = co_await SendContinueIfOwed(exchange, exchange.write_deadline); !sent.ok()) {
    co_return sent.error();
  }
  const size_t kept = out.size();
  parser.SetBodySink(&out, core_->body_limit);
  error_code ec = co_await PumpBody(exchange, threshold);
  parser.SetBodySink(nullptr, UINT64_MAX);
  if (ec) {
    exchange.body_error = BodyError(ec);
    co_return *exchange.body_error;
  }
  if (exchange.body_done) {
    if (exchange.handler_running) StartWatching();
    co_return static_cast<BodySource*>(nullptr);
  }
  if (kept == 0) {
    exchange.first_piece = std::move(out);
    out.clear();
  } else {
    exchange.first_piece.assign(out, kept);
    out.resize(kept);
  }
  exchange.body_streamed = true;
  co_return &exchange.body_stream;
}

asio::awaitable<Result<std::string>> Connection::NextBodyPiece() {
  if (!exchange_) co_return std::string();
  Exchange& exchange = *exchange_;
  if (exchange.body_error) co_return *exchange.body_error;
  if (!exchange.first_piece.empty()) co_return std::move(exchange.first_piece);
  if (exchange.body_done) co_return std::string();
  Clock::time_point continue_deadline = DeadlineAfter(Clock::now(), core_->write_timeout);
  if (Status sent = co_await SendContinueIfOwed(exchange, continue_deadline); !sent.ok()) {
    co_return sent.error();
  }
  std::string piece;
  RequestParser& parser = exchange.parser;
  parser.SetBodySink(&piece, core_->body_limit, /*reserve=*/false);
  exchange.piece_pending = true;
  error_code ec = co_await PumpPiece(exchange, piece);
  exchange.piece_pending = false;
  parser.SetBodySink(nullptr, UINT64_MAX);
  if (exchange.body_error) co_return *exchange.body_error;  // stopped meanwhile
  if (ec) {
    exchange.body_error = BodyError(ec);
    // The producer of the reply learns of the departure through the request's cancellation.
    if (ViewerLeft(ec)) EmitCancel();
    co_return *exchange.body_error;
  }
  if (exchange.body_done) {
    // A streamed upload may take longer than the write time-out: the reply's time starts now.
    exchange.write_deadline = DeadlineAfter(Clock::now(), core_->write_timeout);
    exchange.request.write_deadline = exchange.write_deadline;
    if (exchange.handler_running) StartWatching();
  }
  co_return piece;
}

void Connection::StopBody() {
  if (!exchange_) return;
  Exchange& exchange = *exchange_;
  if (exchange.body_done || exchange.body_error) return;
  exchange.body_error = Error(std::string(texts::kBodyStopped), Error::Code::kCanceled);
  exchange.first_piece.clear();
  if (exchange.piece_pending) {
    error_code ignored;
    socket_.cancel(ignored);
  }
}

asio::awaitable<bool> Connection::DiscardBody(Exchange& exchange) {
  if (exchange.body_error || (exchange.expect_continue && !exchange.continue_sent)) {
    co_return false;
  }
  RequestParser& parser = exchange.parser;
  if (auto rest = parser.content_length_remaining(); rest && *rest > kMaxDiscard) co_return false;
  parser.SetBodySink(nullptr, parser.body_received() + kMaxDiscard);
  error_code ec = co_await PumpBody(exchange);
  co_return !ec;
}

asio::awaitable<bool> Connection::Refuse(int status, std::string_view extra_head) {
  // Built here rather than by the caller: the reply outlives every suspension in this frame.
  std::string raw_reply = RawErrorReply(status, extra_head);
  Clock::time_point deadline = DeadlineAfter(Clock::now(), core_->write_timeout);
  if (!co_await WriteAll(asio::buffer(raw_reply), deadline)) co_await LingeringClose();
  co_return false;
}

asio::awaitable<error_code> Connection::WaitReadable(Clock::time_point deadline) {
  if (closed_) co_return asio::error::bad_descriptor;
  if (Clock::now() >= deadline) co_return boost::beast::error::timeout;
  // Over TLS the bytes may already wait decrypted above the socket: read instead of peeking.
  if (stream_.tls()) co_return co_await ReadMore(deadline, kHeaderReadChunk);
  ArmTimer(io_deadline_, deadline);
  // A one-byte peek rather than a readiness wait: it also completes for bytes that arrived
  // before the wait began, and it holds no buffer while the connection idles.
  auto [ec, n] = co_await socket_.async_receive(asio::buffer(&peek_byte_, 1),
                                                asio::socket_base::message_peek, kTuple);
  bool fired = DisarmTimer(io_deadline_);
  if (ec && fired && ec == asio::error::operation_aborted) co_return boost::beast::error::timeout;
  co_return ec;
}

asio::awaitable<error_code> Connection::ReadMore(Clock::time_point deadline, size_t chunk) {
  if (closed_) co_return asio::error::bad_descriptor;
  if (Clock::now() >= deadline) co_return boost::beast::error::timeout;
  ArmTimer(io_deadline_, deadline);
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(chunk), kTuple);
  bool fired = DisarmTimer(io_deadline_);
  if (ec) {
    if (fired && ec == asio::error::operation_aborted) co_return boost::beast::error::timeout;
    co_return ec;
  }
  buffer_.commit(n);
  co_return error_code{};
}

template <typename Buffers>
asio::awaitable<error_code> Connection::WriteAll(const Buffers& buffers,
                                                 Clock::time_point deadline) {
  if (closed_) co_return asio::error::bad_descriptor;
  if (Clock::now() >= deadline) co_return boost::beast::error::timeout;
  ArmTimer(io_deadline_, deadline);
  auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
  bool fired = DisarmTimer(io_deadline_);
  if (ec && fired && ec == asio::error::operation_aborted) co_return boost::beast::error::timeout;
  co_return ec;
}

asio::awaitable<Status> Connection::SendStreamed(std::span<const asio::const_buffer> buffers) {
  Exchange& exchange = *exchange_;
  const Error gone(std::string(texts::kViewerGone), Error::Code::kCanceled);
  if (exchange.cancel_emitted) co_return gone;
  if (closed_) co_return Error(SystemErrorText(make_error_code(asio::error::bad_descriptor)));
  ArmTimer(stream_deadline_, DeadlineAfter(Clock::now(), core_->write_timeout));
  exchange.stream_write_pending = true;
  streamed_ = exchange.generation;
  auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
  exchange.stream_write_pending = false;
  const bool fired = DisarmTimer(stream_deadline_);
  if (!ec) co_return Status{};
  if (fired && ec == asio::error::operation_aborted) {
    co_return Error(std::string(texts::kTimeout), Error::Code::kTimeout);
  }
  if (exchange.cancel_emitted || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe) {
    co_return gone;
  }
  co_return Error(SystemErrorText(ec));
}

void Connection::ArmTimer(Deadline& deadline, Clock::time_point at) {
  deadline.fired = false;
  if (at == Clock::time_point::max()) return;
  deadline.armed = true;
  uint64_t generation = ++deadline.generation;
  deadline.timer.expires_at(at);
  deadline.timer.async_wait(
      [self = shared_from_this(), &deadline, generation](const error_code& ec) {
        if (ec || generation != deadline.generation) return;
        deadline.fired = true;
        error_code ignored;
        self->socket_.cancel(ignored);
      });
}

bool Connection::DisarmTimer(Deadline& deadline) {
  if (deadline.armed) {
    deadline.armed = false;
    ++deadline.generation;
    deadline.timer.cancel();
  }
  return deadline.fired;
}

void Connection::StartWatching() {
  if (!exchange_ || exchange_->watching || closed_ || exchange_->cancel_emitted) return;
  exchange_->watching = true;
  socket_.async_receive(asio::buffer(&peek_byte_, 1), asio::socket_base::message_peek,
                        [self = shared_from_this(), generation = exchange_->generation](
                            const error_code& ec, size_t) { self->OnWatch(ec, generation); });
}

void Connection::StopWatching() {
  if (!exchange_ || !exchange_->watching) return;
  exchange_->watching = false;
  error_code ignored;
  socket_.cancel(ignored);
}

void Connection::OnWatch(const error_code& ec, uint64_t generation) {
  if (!exchange_ || generation != exchange_->generation || !exchange_->watching) return;
  exchange_->watching = false;
  if (!exchange_->handler_running || ec == asio::error::operation_aborted) return;
  // A byte to peek is the next pipelined request, not a departure; stop looking (reading on
  // would consume it). A reset means the viewer is gone; so may an end of stream, unless the
  // viewer only closed its sending side and waits for the reply.
  if (!ec) return;
  if (ec == asio::error::eof && OnHalfClose()) return;
  EmitCancel();
}

void Connection::EmitCancel() {
  if (!exchange_ || exchange_->cancel_emitted || !exchange_->handler_running) return;
  exchange_->cancel_emitted = true;
  if (exchange_->stream_write_pending) {
    // A streamed reply's write waiting on a departed viewer ends now too.
    error_code ignored;
    socket_.cancel(ignored);
  }
  exchange_->cancel.emit(asio::cancellation_type::terminal);
}

void Connection::CloseSocket() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  DisarmTimer(io_deadline_);
  DisarmTimer(stream_deadline_);
  half_close_check_.cancel();
}

asio::awaitable<void> Connection::LingeringClose() {
  if (closed_) co_return;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  Clock::time_point deadline = Clock::now() + kLingerTime;
  while (!ec) {
    buffer_.clear();
    ec = co_await ReadMore(deadline, 4096);
  }
  buffer_.clear();
  buffer_.shrink_to_fit();
  CloseSocket();
}

Connection::Clock::time_point Connection::DeadlineAfter(Clock::time_point start,
                                                        Clock::duration limit) const {
  if (limit <= Clock::duration::zero()) return Clock::time_point::max();
  return start + limit;
}

}  // namespace relay::server
