/*
 * Forwards each call to the wrapped writer and keeps the first final status and the byte count on
 * the way. Body writes and stream starts go through EnsureHeaderWritten first, so a reply without
 * an explicit status is recorded as 200.
 */
#include "api/middleware/response_recorder.h"

#include <utility>

namespace relay::api::middleware {

void ResponseRecorder::WriteHeader(int status) {
  // Informational replies (except the protocol switch) precede the real status.
  if (status >= 100 && status <= 199 && status != 101) {
    inner_.WriteHeader(status);
    return;
  }
  // The first final status wins: after 200, a later 500 is neither recorded nor forwarded.
  if (header_written_) return;
  status_ = status;
  header_written_ = true;
  inner_.WriteHeader(status);
}

void ResponseRecorder::EnsureHeaderWritten() {
  if (!header_written_) WriteHeader(200);
}

size_t ResponseRecorder::Write(std::string_view data) {
  EnsureHeaderWritten();
  const size_t n = inner_.Write(data);
  bytes_ += n;
  return n;
}

size_t ResponseRecorder::Write(std::string&& data) {
  EnsureHeaderWritten();
  const size_t n = inner_.Write(std::move(data));
  bytes_ += n;
  return n;
}

asio::awaitable<Status> ResponseRecorder::StartStream(std::optional<uint64_t> length) {
  EnsureHeaderWritten();
  co_return co_await inner_.StartStream(length);
}

asio::awaitable<Result<size_t>> ResponseRecorder::WriteStream(std::string_view piece) {
  Result<size_t> sent = co_await inner_.WriteStream(piece);
  // A failed send adds nothing to the count.
  if (sent.ok()) bytes_ += *sent;
  co_return sent;
}

void ResponseRecorder::Flush() {
  header_written_ = true;
  inner_.Flush();
}

}  // namespace relay::api::middleware
