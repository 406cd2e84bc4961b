/*
 * Sends one reply as a head followed by body pieces, moving a state from idle to open and then to
 * ended or cut. Start fixes the framing, and Write and End shape and check the body by it.
 * Transport writes go through SendOrCut, whose errors end in Fail, the one place that cuts the
 * connection.
 */
#include "server/stream_writer.h"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "server/buffered_response.h"
#include "server/texts.h"

namespace relay::server {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

asio::awaitable<Status> ReplyStream::Start(const BufferedResponse& response,
                                           std::optional<uint64_t> length) {
  if (state_ != State::kIdle) co_return Error(std::string(texts::kStreamStartedTwice));
  // Set before the send, because a failed send moves the state to kCut and a later assignment
  // would overwrite that.
  state_ = State::kOpen;
  const int status = WireStatus(response);
  framing_.close = framing_.close || transport_.MustClose() || ReplyAsksClose(response.headers());
  body_ = ChooseStreamBody(status, framing_, length);
  if (body_ == StreamBody::kUntilClose) framing_.close = true;
  length_ = length;
  // Built here: the head outlives the suspension of the write.
  std::string head = BuildStreamHead(response, framing_, body_, length, HttpDateNow());
  std::array<asio::const_buffer, 1> buffers{asio::buffer(head)};
  co_return co_await SendOrCut(buffers);
}

asio::awaitable<Result<size_t>> ReplyStream::Write(std::string_view piece) {
  if (state_ == State::kIdle) co_return Error(std::string(texts::kStreamNotStarted));
  if (state_ != State::kOpen) co_return Error(std::string(texts::kStreamOver));
  // An empty piece must not be framed as a chunk: its size line "0" would tell the peer that the
  // body is over.
  if (piece.empty() || body_ == StreamBody::kNone) co_return size_t{0};
  // sent_ never passes *length_, so the subtraction cannot wrap. With length 10 and 7 sent, a
  // piece of 4 exceeds the remaining 3 and cuts the reply before any of it goes out.
  if (body_ == StreamBody::kLength && piece.size() > *length_ - sent_) {
    co_return Fail(Error(std::string(texts::kStreamTooLong)));
  }
  Status sent;
  if (body_ == StreamBody::kChunked) {
    // Sixteen hex digits, CRLF and the terminating NUL need 19 bytes. A piece of 26 bytes gives
    // "1a\r\n".
    char size_line[24];
    int n = snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    std::array<asio::const_buffer, 3> buffers{asio::buffer(size_line, static_cast<size_t>(n)),
                                              asio::buffer(piece), asio::buffer(kCrlf)};
    sent = co_await SendOrCut(buffers);
  } else {
    std::array<asio::const_buffer, 1> buffers{asio::buffer(piece)};
    sent = co_await SendOrCut(buffers);
  }
  if (!sent.ok()) co_return sent.error();
  // Counts body bytes only, without chunk framing, and only after the whole piece was sent.
  sent_ += piece.size();
  co_return piece.size();
}

asio::awaitable<Status> ReplyStream::End() {
  if (state_ == State::kIdle) co_return Error(std::string(texts::kStreamNotStarted));
  if (state_ != State::kOpen) co_return Error(std::string(texts::kStreamOver));
  // The peer would go on waiting for the missing bytes, so the connection cannot be reused.
  if (body_ == StreamBody::kLength && sent_ < *length_) {
    co_return Fail(Error(std::string(texts::kStreamTooShort)));
  }
  if (body_ == StreamBody::kChunked) {
    std::array<asio::const_buffer, 1> buffers{asio::buffer(kLastChunk)};
    if (Status sent = co_await SendOrCut(buffers); !sent.ok()) co_return sent;
  }
  state_ = State::kEnded;
  co_return Status{};
}

void ReplyStream::Abort(const Error& cause) {
  // After kEnded the reply is whole, so a late abort must not cut the connection; after kCut the
  // first cause stays in failure_.
  if (state_ == State::kCut || state_ == State::kEnded) return;
  Fail(cause);
}

Error ReplyStream::Fail(Error error) {
  if (state_ != State::kCut) {
    state_ = State::kCut;
    failure_ = error;
    // Where only the close marks the end of the body, a plain close would make a truncated reply
    // look complete.
    transport_.Cut(body_ == StreamBody::kUntilClose);
  }
  return error;
}

asio::awaitable<Status> ReplyStream::SendOrCut(std::span<const asio::const_buffer> buffers) {
  Status sent = co_await transport_.Send(buffers);
  if (!sent.ok()) co_return Fail(sent.error());
  co_return Status{};
}

}  // namespace relay::server
