/*
 * Builds one reply, either whole in memory or as a stream, with streamed_ as the switch between
 * the two. The first final status wins, and a body write or stream start without one settles on
 * 200. Once StartStream has run, a plain Write cuts the stream, and length errors found here end
 * in CutStream as well.
 */
#include "server/buffered_response.h"

#include <utility>

#include "server/stream_writer.h"
#include "server/texts.h"

namespace relay::server {

void BufferedResponse::WriteHeader(int status) {
  // Flush sets header_written_ while status_ stays 0, so a WriteHeader(404) after it is dropped
  // and status() still answers 200.
  if (status_ != 0 || header_written_) {
    superfluous_ = true;
    return;
  }
  // Informational statuses other than 101 do not settle the reply.
  if (status >= 100 && status <= 199 && status != 101) return;
  status_ = status;
  header_written_ = true;
}

size_t BufferedResponse::Write(std::string_view data) {
  if (streamed_) {
    // The head is out: these bytes cannot join the body in their place.
    CutStream(Error(std::string(texts::kStreamWrittenOutside)));
    return 0;
  }
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return data.size();
}

size_t BufferedResponse::Write(std::string&& data) {
  if (streamed_) return Write(std::string_view(data));
  if (status_ == 0) WriteHeader(200);
  // Taken before the move below, which leaves the size of data unspecified.
  size_t n = data.size();
  if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
  return n;
}

asio::awaitable<Status> BufferedResponse::StartStream(std::optional<uint64_t> length) {
  if (streamed_) co_return Error(std::string(texts::kStreamStartedTwice));
  if (status_ == 0) WriteHeader(200);
  header_written_ = true;
  streamed_ = true;
  // Bytes written before the stream began would go nowhere: they were never part of it.
  body_.clear();
  if (stream_ != nullptr) co_return co_await stream_->Start(*this, length);
  stream_length_ = length;
  co_return Status{};
}

asio::awaitable<Result<size_t>> BufferedResponse::WriteStream(std::string_view piece) {
  if (stream_ != nullptr) co_return co_await stream_->Write(piece);
  if (!streamed_) co_return Error(std::string(texts::kStreamNotStarted));
  if (stream_failure_ || stream_ended_) co_return Error(std::string(texts::kStreamOver));
  // The subtraction cannot wrap, since accepted pieces keep body_ within the declared length. With
  // 10 declared and 8 held, a piece of 3 exceeds the 2 left and cuts the stream with none of it
  // appended.
  if (stream_length_ && piece.size() > *stream_length_ - body_.size()) {
    co_return CutStream(Error(std::string(texts::kStreamTooLong)));
  }
  body_.append(piece);
  co_return piece.size();
}

asio::awaitable<Status> BufferedResponse::EndStream() {
  if (stream_ != nullptr) co_return co_await stream_->End();
  if (!streamed_) co_return Error(std::string(texts::kStreamNotStarted));
  if (stream_failure_ || stream_ended_) co_return Error(std::string(texts::kStreamOver));
  if (stream_length_ && body_.size() < *stream_length_) {
    co_return CutStream(Error(std::string(texts::kStreamTooShort)));
  }
  stream_ended_ = true;
  co_return Status{};
}

void BufferedResponse::AbortStream(const Error& cause) { CutStream(cause); }

Error BufferedResponse::CutStream(Error cause) {
  if (stream_ != nullptr) {
    stream_->Abort(cause);
  } else if (!stream_failure_) {
    // The first cause is kept; later cuts do not replace it.
    stream_failure_ = cause;
  }
  return cause;
}

}  // namespace relay::server
