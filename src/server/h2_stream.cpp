/*
 * Carries one HTTP/2 request and its reply between the session and the handler's coroutines. The
 * head is gathered field by field until FinishHead turns it into a request; body bytes then
 * collect in body_in_, and the handler takes them whole or in pieces. Replies travel the other way
 * through out_, which the session reads with PeekReply and then SendReply. Two timers serve as
 * wake-up signals: a method changes the state and cancels the timer, and the waiting coroutine
 * checks the state again. Errors stick: body_error_ fails later reads, and a cut or ended reply
 * takes no more writes.
 */
#include "server/h2_stream.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

#include "http/headers.h"
#include "http/status_text.h"
#include "http/url.h"
#include "server/h2_reply_head.h"
#include "server/h2_session.h"
#include "server/reply_head.h"
#include "server/request_target.h"
#include "server/server_core.h"
#include "server/texts.h"

// GCC 12 mistakes Asio's coroutine-frame allocator pair for a mismatch in large frames (as in
// connection.cpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace relay::server {
namespace {

// Waits hand back their error code as a value instead of throwing, since cancelling a timer is the
// normal way to wake its waiter here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A piece of a streamed body handed over holds at most this much.
constexpr size_t kBodyPieceTarget = 256 * 1024;
// A streamed reply's write completes once no more than this is left waiting for the peer's
// window: the handler runs ahead of the peer by at most about one piece.
constexpr size_t kReplyHighWater = 256 * 1024;
// HTTP/2's own count for a header field beyond its name and value.
constexpr size_t kFieldOverhead = 32;

std::optional<uint64_t> ParseLength(std::string_view text) {
  text = http::TrimBlanks(text);
  // Nineteen digits at most reach 9999999999999999999, which still fits in 64 bits, so the loop
  // below needs no overflow check.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

H2Stream::H2Stream(Http2Session& session, int32_t id, Clock::time_point read_deadline)
    : session_(session),
      id_(id),
      read_deadline_(read_deadline),
      body_wait_(session.executor()),
      send_wait_(session.executor()) {}

// The flag sticks: once the limit is passed, later fields are refused too. ":method" with "GET"
// counts 7 + 3 + 32 = 42 bytes.
bool H2Stream::CountHeader(size_t name, size_t value, size_t limit) {
  header_bytes_ += name + value + kFieldOverhead;
  if (header_bytes_ > limit) headers_too_large_ = true;
  return !headers_too_large_;
}

void H2Stream::AddHeader(std::string_view name, std::string_view value) {
  if (!name.empty() && name.front() == ':') {
    if (name == ":method") {
      request_.method.assign(value);
    } else if (name == ":path") {
      request_.target.assign(value);
    } else if (name == ":authority") {
      request_.host.assign(value);
    }
    return;
  }
  if (name == "host") {
    // :authority wins; a Host line stands in for it when the peer sent none.
    if (!has_host_header_ && request_.host.empty()) request_.host.assign(value);
    // Set even when the value was not used, so only the first Host line can ever stand in.
    has_host_header_ = true;
    return;
  }
  if (name == "cookie") {
    // HTTP/2 may split the cookie line into one field per cookie: rejoined as one line.
    if (!cookie_.empty()) cookie_.append("; ");
    cookie_.append(value);
    return;
  }
  request_.headers.Add(name, value);
}

// Runs after the last AddHeader, because the cookie line and the target are complete only then. On
// false the steps after the failing one have not run: the body flags, limits and cancellation slot
// keep their defaults.
bool H2Stream::FinishHead(bool ends_stream) {
  if (!cookie_.empty()) request_.headers.Add("Cookie", cookie_);
  request_.version = 20;
  std::optional<RequestTarget> target = ParseRequestTarget(request_.target, request_.method);
  if (!target || target->asterisk) return false;
  request_.raw_path.assign(target->raw_path);
  request_.raw_query.assign(target->raw_query);
  request_.has_query = target->has_query;
  std::optional<std::string> path = http::PathUnescape(target->raw_path);
  if (!path) return false;
  request_.path = std::move(*path);
  // A missing or empty Content-Length leaves content_length unset, which ReadOrStream treats as an
  // undeclared size; one that does not parse makes the request malformed.
  if (std::string_view length = request_.headers.Get("Content-Length"); !length.empty()) {
    request_.content_length = ParseLength(length);
    if (!request_.content_length) return false;
  }
  has_body_ = !ends_stream;
  body_done_ = ends_stream;
  ServerCore& core = session_.core();
  request_.body_limit = core.body_limit;
  request_.body_reader = has_body_ ? &body_reader_ : nullptr;
  request_.remote_addr = session_.remote_addr();
  request_.tls = session_.tls();
  request_.cancellation = cancel_.slot();
  request_.write_deadline = After(core.write_timeout);
  return true;
}

// A limit of zero or less means no limit, expressed as the latest possible time so that callers
// can compare and wait without a special case.
H2Stream::Clock::time_point H2Stream::After(Clock::duration limit) const {
  if (limit <= Clock::duration::zero()) return Clock::time_point::max();
  return Clock::now() + limit;
}

// Each byte counted here must be given back through Consume exactly once: at once when nobody will
// read it, otherwise when it is taken or dropped from body_in_. A missed byte would keep the
// connection's window smaller.
void H2Stream::OnData(std::string_view bytes) {
  body_received_ += bytes.size();
  if (body_error_ || closed_) {
    session_.Consume(id_, bytes.size());
    return;
  }
  // The count covers the whole body, taken or not. With a limit of 100, 60 bytes and then 50 make
  // 110: the new 50 are given back together with whatever is still held of the 60.
  if (body_received_ > session_.core().body_limit) {
    body_error_ = Error(std::string(texts::kBodyTooLarge), Error::Code::kBodyTooLarge);
    session_.Consume(id_, body_in_.size() + bytes.size());
    body_in_.clear();
    body_in_.shrink_to_fit();
  } else {
    body_in_.append(bytes);
  }
  // Wakes a reader in AwaitBody, which finds either new bytes or the error.
  body_wait_.cancel();
}

void H2Stream::OnBodyEnd() {
  body_done_ = true;
  body_wait_.cancel();
}

bool H2Stream::OnClosed() {
  if (closed_) return false;
  closed_ = true;
  // Whatever of the body was never taken no longer holds the connection's window.
  if (!body_in_.empty()) {
    session_.Consume(id_, body_in_.size());
    body_in_.clear();
  }
  body_wait_.cancel();
  send_wait_.cancel();
  // A reply whose head ended the stream (no body) is complete too.
  const bool complete = reply_state_ == ReplyState::kEnded ||
                        (reply_state_ == ReplyState::kOpen && reply_submitted_ && !reply_has_body_);
  // An idle reply counts as incomplete, so a handler still working on its held reply is cancelled
  // as well.
  return handler_running_ && !complete;
}

void H2Stream::Cancel() {
  if (cancel_emitted_ || !handler_running_) return;
  // Set before the signal goes out, because emit runs the cancellation handler in place;
  // WriteReply also reads the flag to stop writing.
  cancel_emitted_ = true;
  cancel_.emit(asio::cancellation_type::terminal);
}

Error H2Stream::Gone() const {
  return Error(std::string(texts::kViewerGone), Error::Code::kCanceled);
}

// Request body.

asio::awaitable<Status> H2Stream::Body::ReadAll(std::string& out) {
  co_return co_await stream_.ReadAll(out);
}

asio::awaitable<Result<BodySource*>> H2Stream::Body::ReadOrStream(std::string& out) {
  co_return co_await stream_.ReadOrStream(out);
}

asio::awaitable<Result<std::string>> H2Stream::Pieces::Next() {
  co_return co_await stream_.NextPiece();
}

void H2Stream::Pieces::Stop() { stream_.StopBody(); }

void H2Stream::StopBody() {
  if (body_done_ || body_error_) return;
  // With the error set, OnData gives later bytes straight back instead of storing them, and a
  // reader woken below returns this error.
  body_error_ = Error(std::string(texts::kBodyStopped), Error::Code::kCanceled);
  first_piece_.clear();
  session_.Consume(id_, body_in_.size());
  body_in_.clear();
  session_.Flush();
  body_wait_.cancel();
}

void H2Stream::TakeBody(std::string& out, size_t most) {
  const size_t n = std::min(most, body_in_.size());
  if (n == 0) return;
  // Taking everything into an empty string moves the buffer rather than copying it. The count n
  // was fixed beforehand, so Consume still gets the right number after the move.
  if (out.empty() && n == body_in_.size()) {
    out = std::move(body_in_);
    body_in_.clear();
  } else {
    out.append(body_in_, 0, n);
    body_in_.erase(0, n);
  }
  session_.Consume(id_, n);
  session_.Flush();
}

// True only means "look again": it also follows the timer's own expiry, and the caller's next pass
// then fails on the deadline check. Callers test body_done_ first, so a stream that closes after
// its full body is no error.
asio::awaitable<bool> H2Stream::AwaitBody(Clock::time_point deadline) {
  if (closed_) {
    body_error_ = Error(std::string(texts::kUnexpectedEof));
    co_return false;
  }
  if (Clock::now() >= deadline) {
    body_error_ = Error(std::string(texts::kTimeout), Error::Code::kTimeout);
    co_return false;
  }
  body_wait_.expires_at(deadline);
  co_await body_wait_.async_wait(kTuple);
  co_return true;
}

asio::awaitable<Status> H2Stream::ReadAll(std::string& out) {
  if (body_error_) co_return *body_error_;
  if (body_streamed_) co_return Error(std::string(texts::kBodyStreamed));
  ServerCore& core = session_.core();
  if (request_.content_length && *request_.content_length > core.body_limit) {
    body_error_ = Error(std::string(texts::kBodyTooLarge), Error::Code::kBodyTooLarge);
    co_return *body_error_;
  }
  for (;;) {
    if (body_error_) co_return *body_error_;
    // Bytes are taken before the end is tested; the other way round, data that arrived together
    // with the end would be lost.
    TakeBody(out);
    if (body_done_) co_return Status{};
    if (!co_await AwaitBody(read_deadline_)) co_return *body_error_;
  }
}

asio::awaitable<Result<BodySource*>> H2Stream::ReadHeld(std::string& out) {
  Status read = co_await ReadAll(out);
  if (!read.ok()) co_return read.error();
  co_return static_cast<BodySource*>(nullptr);
}

asio::awaitable<Result<BodySource*>> H2Stream::ReadOrStream(std::string& out) {
  ServerCore& core = session_.core();
  const uint64_t threshold = core.stream_threshold;
  if (threshold == 0 || body_done_) co_return co_await ReadHeld(out);
  if (body_error_) co_return *body_error_;
  if (body_streamed_) co_return Error(std::string(texts::kBodyStreamed));
  if (const auto& declared = request_.content_length) {
    // With a threshold of 1000 and a limit of 5000, a declared 800 is held and 3000 is streamed;
    // 6000 goes to ReadHeld too, where ReadAll refuses it before waiting for any byte.
    if (*declared <= threshold || *declared > core.body_limit) co_return co_await ReadHeld(out);
    body_streamed_ = true;
    co_return &pieces_;
  }
  // No declared length: held while it stays within the threshold.
  const size_t kept = out.size();
  for (;;) {
    if (body_error_) co_return *body_error_;
    TakeBody(out);
    if (body_done_) co_return static_cast<BodySource*>(nullptr);
    // Tested after the end of the body, so a body already complete is held even when its last
    // bytes passed the threshold. With 10 bytes kept and a threshold of 1000, out must reach 1011
    // to switch to streaming.
    if (out.size() - kept > threshold) break;
    if (!co_await AwaitBody(read_deadline_)) co_return *body_error_;
  }
  // The bytes read while deciding become the first piece, and out goes back to what the caller
  // passed in.
  first_piece_.assign(out, kept);
  out.resize(kept);
  body_streamed_ = true;
  co_return &pieces_;
}

asio::awaitable<Result<std::string>> H2Stream::NextPiece() {
  if (body_error_) co_return *body_error_;
  if (!first_piece_.empty()) co_return std::move(first_piece_);
  // Each piece gets a fresh time limit, unlike ReadAll, whose single read_deadline_ spans the
  // whole body.
  const Clock::time_point deadline = After(session_.core().read_timeout);
  for (;;) {
    if (body_error_) co_return *body_error_;
    if (!body_in_.empty()) {
      std::string piece;
      TakeBody(piece, kBodyPieceTarget);
      co_return piece;
    }
    // An empty string marks the end of the body; real pieces are never empty.
    if (body_done_) co_return std::string();
    if (!co_await AwaitBody(deadline)) co_return *body_error_;
  }
}

// Reply.

size_t H2Stream::Reply::Write(std::string_view data) {
  // Once streaming, bytes must go through WriteStream; a plain write cuts the reply instead of
  // mixing into it.
  if (held_.streamed()) {
    stream_.CutReply(Error(std::string(texts::kStreamWrittenOutside)));
    return 0;
  }
  return held_.Write(data);
}

size_t H2Stream::Reply::Write(std::string&& data) {
  if (held_.streamed()) return Write(std::string_view(data));
  return held_.Write(std::move(data));
}

asio::awaitable<Status> H2Stream::Reply::StartStream(std::optional<uint64_t> length) {
  co_return co_await stream_.StartReply(length);
}

asio::awaitable<Result<size_t>> H2Stream::Reply::WriteStream(std::string_view piece) {
  co_return co_await stream_.WriteReply(piece);
}

asio::awaitable<Status> H2Stream::Reply::EndStream() { co_return co_await stream_.EndReply(); }

void H2Stream::Reply::AbortStream(const Error& cause) {
  if (stream_.reply_state_ == ReplyState::kIdle) {
    // Cut before it began: nothing of the held reply goes out either.
    stream_.reply_state_ = ReplyState::kCut;
    stream_.reply_failure_ = cause;
    stream_.session_.ResetStream(stream_.id_, NGHTTP2_INTERNAL_ERROR);
    stream_.session_.Flush();
    return;
  }
  if (stream_.reply_state_ == ReplyState::kOpen) stream_.CutReply(cause);
}

asio::awaitable<Status> H2Stream::StartReply(std::optional<uint64_t> length) {
  BufferedResponse& held = reply_.held();
  if (reply_state_ != ReplyState::kIdle) co_return Error(std::string(texts::kStreamStartedTwice));
  // Marks the held reply as streamed (its body bytes so far are dropped).
  if (Status started = co_await held.StartStream(length); !started.ok()) co_return started;
  reply_state_ = ReplyState::kOpen;
  if (closed_) co_return CutReply(Gone());
  const bool head_request = request_.method == "HEAD";
  // Without a body the head itself ends the stream: WriteReply then accepts pieces but reports 0
  // bytes, and EndReply only records the end.
  reply_has_body_ = !head_request && StatusAllowsBody(WireStatus(held));
  reply_length_ = length;
  std::vector<H2Field> head = BuildH2ReplyHead(held, head_request, nullptr, length, HttpDateNow());
  if (!session_.SubmitReply(*this, head, reply_has_body_)) co_return CutReply(Gone());
  // Lets OnClosed see a reply without a body as complete when the stream closes before the handler
  // calls EndStream, so the handler is not cancelled for it.
  reply_submitted_ = true;
  session_.Flush();
  co_return Status{};
}

asio::awaitable<Result<size_t>> H2Stream::WriteReply(std::string_view piece) {
  if (reply_state_ == ReplyState::kIdle) co_return Error(std::string(texts::kStreamNotStarted));
  if (reply_state_ != ReplyState::kOpen) co_return Error(std::string(texts::kStreamOver));
  if (piece.empty() || !reply_has_body_) co_return size_t{0};
  if (closed_ || cancel_emitted_) co_return CutReply(Gone());
  // The subtraction cannot wrap, since this check keeps reply_sent_ within the length. With 100
  // declared and 90 sent, 10 more bytes pass and 11 cut the reply.
  if (reply_length_ && piece.size() > *reply_length_ - reply_sent_) {
    co_return CutReply(Error(std::string(texts::kStreamTooLong)));
  }
  // What the session took already goes, so that a reply that never drains whole stays bounded.
  out_.erase(0, out_taken_);
  out_taken_ = 0;
  out_.append(piece);
  reply_sent_ += piece.size();
  // PeekReply may have answered that nothing was ready, which defers the stream's data until it is
  // resumed.
  session_.ResumeData(id_);
  session_.Flush();
  const Clock::time_point deadline = After(session_.core().write_timeout);
  // A piece of 300 KiB put into an empty buffer waits here until the session has taken at least 44
  // KiB. SendReply and OnClosed wake the wait, and each pass checks the state again.
  while (out_.size() - out_taken_ > kReplyHighWater) {
    if (closed_ || cancel_emitted_) co_return CutReply(Gone());
    if (Clock::now() >= deadline) {
      co_return CutReply(Error(std::string(texts::kTimeout), Error::Code::kTimeout));
    }
    send_wait_.expires_at(deadline);
    co_await send_wait_.async_wait(kTuple);
  }
  if (closed_) co_return CutReply(Gone());
  co_return piece.size();
}

asio::awaitable<Status> H2Stream::EndReply() {
  if (reply_state_ == ReplyState::kIdle) co_return Error(std::string(texts::kStreamNotStarted));
  if (reply_state_ != ReplyState::kOpen) co_return Error(std::string(texts::kStreamOver));
  if (!reply_has_body_) {
    // The head ended the stream already.
    reply_state_ = ReplyState::kEnded;
    co_return Status{};
  }
  if (reply_length_ && reply_sent_ < *reply_length_) {
    co_return CutReply(Error(std::string(texts::kStreamTooShort)));
  }
  if (closed_) co_return CutReply(Gone());
  reply_state_ = ReplyState::kEnded;
  // Must come before ResumeData: PeekReply then reports the end even with no bytes waiting, so the
  // stream can finish after its last piece has gone out.
  out_ended_ = true;
  session_.ResumeData(id_);
  session_.Flush();
  co_return Status{};
}

// The first cause is the one recorded, and unsent bytes are dropped. The caller's cause is
// returned in every case, so that a failing method can cut and answer in one statement.
Error H2Stream::CutReply(Error cause) {
  if (reply_state_ != ReplyState::kCut && reply_state_ != ReplyState::kEnded) {
    reply_state_ = ReplyState::kCut;
    reply_failure_ = cause;
    out_.clear();
    out_taken_ = 0;
    if (!closed_) {
      session_.ResetStream(id_, NGHTTP2_INTERNAL_ERROR);
      session_.Flush();
    }
  }
  return cause;
}

// With 100 bytes waiting and the reply ended, a length of 40 gives 40 without eof; the next call
// with length 100 gives the last 60 with eof.
std::optional<size_t> H2Stream::PeekReply(size_t length, bool& eof) const {
  const size_t waiting = out_.size() - out_taken_;
  const size_t n = std::min(length, waiting);
  eof = out_ended_ && n == waiting;
  if (n == 0 && !eof) return std::nullopt;
  return n;
}

void H2Stream::SendReply(std::string& out, size_t length) {
  const size_t n = std::min(length, out_.size() - out_taken_);
  out.append(out_, out_taken_, n);
  // Advancing an offset spares moving the rest of the buffer for each frame; WriteReply removes
  // the taken part before it appends.
  out_taken_ += n;
  if (out_taken_ == out_.size()) {
    out_.clear();
    out_taken_ = 0;
  }
  if (out_.size() - out_taken_ <= kReplyHighWater) send_wait_.cancel();
}

void H2Stream::Finish(bool aborted) {
  if (closed_) return;
  if (aborted) {
    if (reply_state_ == ReplyState::kIdle || reply_state_ == ReplyState::kOpen) {
      reply_state_ = ReplyState::kCut;
      session_.ResetStream(id_, NGHTTP2_INTERNAL_ERROR);
    }
    return;
  }
  if (reply_state_ == ReplyState::kOpen) {
    // Returned without ending its stream: cut, so that no viewer takes it for whole.
    CutReply(Error(std::string(texts::kStreamNotStarted)));
    return;
  }
  if (reply_state_ != ReplyState::kIdle) return;
  BufferedResponse& held = reply_.held();
  const bool head_request = request_.method == "HEAD";
  const bool body = !head_request && StatusAllowsBody(WireStatus(held)) && !held.body().empty();
  // Built before the body is moved out below, since the head is made from the held body as well.
  std::vector<H2Field> head =
      BuildH2ReplyHead(held, head_request, &held.body(), std::nullopt, HttpDateNow());
  if (body) {
    out_ = std::move(held.body());
    out_taken_ = 0;
    out_ended_ = true;
  }
  // The state and out_ are settled before the reply is submitted, so the session finds all bytes
  // and the end mark at its first read.
  reply_state_ = ReplyState::kEnded;
  session_.SubmitReply(*this, head, body);
}

// Goes through the held reply and Finish, so it has an effect only while no reply has begun and
// the stream is open.
void H2Stream::Refuse(int status) {
  BufferedResponse& held = reply_.held();
  std::string text = std::to_string(status);
  text.push_back(' ');
  text.append(http::StatusText(status));
  held.header().Set("Content-Type", "text/plain; charset=utf-8");
  held.WriteHeader(status);
  held.Write(std::move(text));
  Finish(false);
}

}  // namespace relay::server
