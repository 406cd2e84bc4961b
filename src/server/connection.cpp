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

// Header block bound: 1 MiB of fields plus room for the request line.
constexpr size_t kHeaderLimit = (size_t{1} << 20) + 4096;
constexpr size_t kHeaderReadChunk = 8 * 1024;
constexpr size_t kBodyReadChunk = 64 * 1024;
// An unread body up to this size is read off after the reply so the connection stays usable.
constexpr uint64_t kMaxDiscard = 256 * 1024;
// After an error reply the rest of the request is drained this long before closing, so that
// the peer reads the reply instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Beyond its buffer's contents, a connection between requests keeps no more than this.
constexpr size_t kIdleBufferKeep = 16 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string RawErrorReply(int status) {
  std::string text = std::to_string(status);
  text.push_back(' ');
  text.append(http::StatusText(status));
  std::string out = "HTTP/1.1 ";
  out.append(text);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(text);
  return out;
}

Error BodyError(const error_code& ec) {
  if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow) {
    return Error("http: request body too large", Error::Code::kBodyTooLarge);
  }
  if (ec == boost::beast::error::timeout) return Error("i/o timeout", Error::Code::kTimeout);
  if (ec == asio::error::eof || ec == bhttp::error::partial_message) {
    return Error("unexpected EOF");
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
    return Error("malformed chunked encoding");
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

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Whether the request lets the connection carry another request after this one.
bool RequestKeepsAlive(const Request& request) {
  bool close = HeaderHasToken(request.headers, "Connection", "close");
  if (request.version == 10) {
    return !close && HeaderHasToken(request.headers, "Connection", "keep-alive");
  }
  return !close;
}

}  // namespace

asio::awaitable<Status> Connection::Body::ReadAll(std::string& out) {
  co_return co_await connection_.ReadBody(&out, connection_.core_->body_limit);
}

Connection::Connection(std::shared_ptr<ServerCore> core, tcp::socket socket)
    : core_(std::move(core)),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      accepted_at_(Clock::now()) {
  error_code ec;
  tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (!ec) remote_addr_ = FormatRemoteAddress(peer);
  socket_.set_option(tcp::no_delay(true), ec);
  // Viewers that vanish without a FIN (sleeping laptops) are found by TCP keep-alive.
  socket_.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = 15;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

void Connection::Start(std::shared_ptr<Connection> connection) {
  auto executor = connection->socket_.get_executor();
  asio::co_spawn(executor, Run(std::move(connection)), asio::detached);
}

void Connection::CloseIfIdle(Clock::duration new_grace) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), new_grace] {
    bool idle = self->state_ == State::kIdle ||
                (self->state_ == State::kNew && Clock::now() - self->accepted_at_ >= new_grace);
    if (idle) self->CloseSocket();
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
    log::WritePlainStderr("http: connection from " + self->remote_addr_ + " failed: " + e.what());
  }
  self->CloseSocket();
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
    if (closed_ || !co_await ServeRequest(start)) co_return;
    state_ = State::kIdle;
    if (core_->shutting_down) co_return;
    if (buffer_.size() == 0 &&
        co_await WaitReadable(DeadlineAfter(Clock::now(), core_->idle_timeout))) {
      co_return;
    }
    start = Clock::now();
  }
}

asio::awaitable<bool> Connection::ServeRequest(Clock::time_point request_start) {
  read_deadline_ = DeadlineAfter(request_start, core_->read_timeout);
  write_deadline_ = Clock::time_point::max();
  has_body_ = false;
  body_done_ = false;
  body_error_.reset();
  expect_continue_ = false;
  continue_sent_ = false;

  Request request;
  parser_.emplace(request);
  // The parser refers to `request`; it must not outlive this call on any path.
  struct ParserReset {
    std::optional<RequestParser>& parser;
    ~ParserReset() { parser.reset(); }
  } parser_reset{parser_};
  parser_->header_limit(kHeaderLimit);
  // The limit a handler reads under is applied as the body is taken; the parser's own would
  // refuse a large declared length before any handler had a say.
  parser_->body_limit(boost::none);
  parser_->eager(false);

  for (;;) {
    if (buffer_.size() != 0) {
      error_code ec;
      size_t n = parser_->put(buffer_.data(), ec);
      if (ec == bhttp::error::bad_version) co_return co_await Refuse(VersionStatus(buffer_));
      buffer_.consume(n);
      if (parser_->is_header_done()) break;
      if (ec == bhttp::error::header_limit) co_return co_await Refuse(431);
      if (ec && ec != bhttp::error::need_more) co_return co_await Refuse(400);
      if (!ec && n != 0) continue;
    }
    // A peer that goes quiet, closes or times out mid-header gets no reply.
    if (co_await ReadMore(read_deadline_, kHeaderReadChunk)) co_return false;
  }

  state_ = State::kActive;
  write_deadline_ = DeadlineAfter(Clock::now(), core_->write_timeout);

  const int host_lines = parser_->host_lines();
  if (host_lines > 1 || (host_lines == 0 && request.version == 11 && request.method != "CONNECT")) {
    co_return co_await Refuse(400);
  }
  if (parser_->transfer_encoding_lines() > 1 ||
      (parser_->transfer_encoding_lines() == 1 &&
       !http::EqualsIgnoreCase(TrimBlanks(parser_->transfer_encoding()), "chunked"))) {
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

  if (auto length = parser_->content_length()) request.content_length = *length;
  request.chunked = parser_->chunked();
  has_body_ = request.chunked || request.content_length.value_or(0) > 0;
  body_done_ = !has_body_;

  if (std::string_view expect = request.headers.Get("Expect"); !expect.empty()) {
    if (!http::EqualsIgnoreCase(TrimBlanks(expect), "100-continue")) {
      co_return co_await Refuse(417);
    }
    expect_continue_ = has_body_ && request.version == 11;
  }

  request.body_limit = core_->body_limit;
  request.body_reader = has_body_ ? &body_reader_ : nullptr;
  request.remote_addr = remote_addr_;
  ++request_generation_;
  cancel_emitted_ = false;
  request.cancellation = cancel_.slot();
  request.write_deadline = write_deadline_;

  BufferedResponse response;
  if (target->asterisk && request.method == "OPTIONS") {
    // Server-wide OPTIONS: nothing to route, nothing to say.
    response.header().Set("Content-Length", "0");
    response.WriteHeader(200);
  } else {
    if (!co_await RunHandler(response, request)) co_return false;
  }

  if (response.superfluous_status()) {
    log::WritePlainStderr("http: superfluous response.WriteHeader call");
  }

  ReplyFraming framing;
  framing.head_request = request.method == "HEAD";
  framing.http10 = request.version == 10;
  framing.close =
      core_->shutting_down || !RequestKeepsAlive(request) || ReplyAsksClose(response.headers());
  if (!body_done_ && !co_await DiscardBody()) framing.close = true;
  const bool body_unread = !body_done_;

  std::string head = BuildReplyHead(response, framing, HttpDateNow());
  error_code ec;
  if (SendsBody(response, framing)) {
    // The body goes out from the handler's own buffer.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body())};
    ec = co_await WriteAll(buffers, write_deadline_);
  } else {
    ec = co_await WriteAll(asio::buffer(head), write_deadline_);
  }
  if (ec) co_return false;
  if (framing.close) {
    if (body_unread) co_await LingeringClose();
    co_return false;
  }
  if (buffer_.size() == 0 || buffer_.capacity() > kIdleBufferKeep) buffer_.shrink_to_fit();
  co_return true;
}

asio::awaitable<bool> Connection::RunHandler(BufferedResponse& response, Request& request) {
  bool completed = true;
  handler_running_ = true;
  if (!has_body_) StartWatching();
  try {
    co_await core_->handler(response, request);
  } catch (const AbortHandler&) {
    completed = false;
  } catch (const std::exception& e) {
    log::WritePlainStderr("http: panic serving " + remote_addr_ + ": " + e.what());
    completed = false;
  } catch (...) {
    log::WritePlainStderr("http: panic serving " + remote_addr_);
    completed = false;
  }
  handler_running_ = false;
  StopWatching();
  cancel_.slot().clear();
  co_return completed;
}

asio::awaitable<error_code> Connection::PumpBody() {
  parser_->eager(true);
  for (;;) {
    if (buffer_.size() != 0) {
      error_code ec;
      size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (parser_->is_done()) {
        body_done_ = true;
        co_return error_code{};
      }
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec && n != 0) continue;
    }
    if (error_code ec = co_await ReadMore(read_deadline_, kBodyReadChunk)) co_return ec;
  }
}

asio::awaitable<Status> Connection::ReadBody(std::string* out, uint64_t limit) {
  if (body_error_) co_return *body_error_;
  if (body_done_ || !parser_) co_return Status{};
  if (auto declared = parser_->content_length(); declared && *declared > limit) {
    // Refused before a byte is read (and before "100 Continue" invites it).
    body_error_ = BodyError(bhttp::error::body_limit);
    co_return *body_error_;
  }
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    if (error_code ec = co_await WriteAll(asio::buffer(kContinue), write_deadline_)) {
      body_error_ =
          Error(ec == boost::beast::error::timeout ? "i/o timeout" : SystemErrorText(ec),
                ec == boost::beast::error::timeout ? Error::Code::kTimeout : Error::Code::kGeneric);
      co_return *body_error_;
    }
  }
  parser_->SetBodySink(out, limit);
  error_code ec = co_await PumpBody();
  parser_->SetBodySink(nullptr, UINT64_MAX);
  if (ec) {
    body_error_ = BodyError(ec);
    co_return *body_error_;
  }
  if (handler_running_) StartWatching();
  co_return Status{};
}

asio::awaitable<bool> Connection::DiscardBody() {
  if (body_error_ || (expect_continue_ && !continue_sent_)) co_return false;
  if (auto rest = parser_->content_length_remaining(); rest && *rest > kMaxDiscard) co_return false;
  parser_->SetBodySink(nullptr, parser_->body_received() + kMaxDiscard);
  error_code ec = co_await PumpBody();
  co_return !ec;
}

asio::awaitable<bool> Connection::Refuse(int status) {
  // Built here rather than by the caller: the reply outlives every suspension in this frame.
  std::string raw_reply = RawErrorReply(status);
  state_ = State::kActive;
  Clock::time_point deadline = DeadlineAfter(Clock::now(), core_->write_timeout);
  if (!co_await WriteAll(asio::buffer(raw_reply), deadline)) co_await LingeringClose();
  co_return false;
}

asio::awaitable<error_code> Connection::WaitReadable(Clock::time_point deadline) {
  if (closed_) co_return asio::error::bad_descriptor;
  if (Clock::now() >= deadline) co_return boost::beast::error::timeout;
  ArmTimer(deadline);
  // A one-byte peek rather than a readiness wait: it also completes for bytes that arrived
  // before the wait began, and it holds no buffer while the connection idles.
  auto [ec, n] = co_await socket_.async_receive(asio::buffer(&peek_byte_, 1),
                                                asio::socket_base::message_peek, kTuple);
  bool fired = DisarmTimer();
  if (ec && fired && ec == asio::error::operation_aborted) co_return boost::beast::error::timeout;
  co_return ec;
}

asio::awaitable<error_code> Connection::ReadMore(Clock::time_point deadline, size_t chunk) {
  if (closed_) co_return asio::error::bad_descriptor;
  if (Clock::now() >= deadline) co_return boost::beast::error::timeout;
  ArmTimer(deadline);
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(chunk), kTuple);
  bool fired = DisarmTimer();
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
  ArmTimer(deadline);
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
  bool fired = DisarmTimer();
  if (ec && fired && ec == asio::error::operation_aborted) co_return boost::beast::error::timeout;
  co_return ec;
}

void Connection::ArmTimer(Clock::time_point deadline) {
  timer_fired_ = false;
  if (deadline == Clock::time_point::max()) return;
  timer_armed_ = true;
  uint64_t generation = ++timer_generation_;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
    if (ec || generation != self->timer_generation_) return;
    self->timer_fired_ = true;
    error_code ignored;
    self->socket_.cancel(ignored);
  });
}

bool Connection::DisarmTimer() {
  if (timer_armed_) {
    timer_armed_ = false;
    ++timer_generation_;
    timer_.cancel();
  }
  return timer_fired_;
}

void Connection::StartWatching() {
  if (watching_ || closed_ || cancel_emitted_) return;
  watching_ = true;
  socket_.async_receive(asio::buffer(&peek_byte_, 1), asio::socket_base::message_peek,
                        [self = shared_from_this(), generation = request_generation_](
                            const error_code& ec, size_t) { self->OnWatch(ec, generation); });
}

void Connection::StopWatching() {
  if (!watching_) return;
  watching_ = false;
  error_code ignored;
  socket_.cancel(ignored);
}

void Connection::OnWatch(const error_code& ec, uint64_t generation) {
  if (generation != request_generation_ || !watching_) return;
  watching_ = false;
  if (!handler_running_ || ec == asio::error::operation_aborted) return;
  // A byte to peek is the next pipelined request, not a departure; stop looking (reading on
  // would consume it). End of stream or a reset means the viewer is gone.
  if (!ec) return;
  EmitCancel();
}

void Connection::EmitCancel() {
  if (cancel_emitted_ || !handler_running_) return;
  cancel_emitted_ = true;
  cancel_.emit(asio::cancellation_type::terminal);
}

void Connection::CloseSocket() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  DisarmTimer();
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
