#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/response_writer.h"

namespace relay::api::middleware {

// Wraps the reply writer of one request in one logging step and remembers the status and the
// number of body bytes that went through it. Every call passes straight to the wrapped writer;
// nothing is buffered or copied.
class ResponseRecorder final : public server::ResponseWriter {
 public:
  explicit ResponseRecorder(server::ResponseWriter& inner) : inner_(inner) {}
  // Wrapping another recorder must go through its writer interface, never copy it.
  ResponseRecorder(const ResponseRecorder&) = delete;
  ResponseRecorder& operator=(const ResponseRecorder&) = delete;

  http::Headers& header() override { return inner_.header(); }
  void WriteHeader(int status) override;
  size_t Write(std::string_view data) override;
  size_t Write(std::string&& data) override;
  void Flush() override;
  // A streamed reply: the status recorded as with Write, the bytes as the writer reports them
  // sent.
  asio::awaitable<Status> StartStream(std::optional<uint64_t> length) override;
  asio::awaitable<Result<size_t>> WriteStream(std::string_view piece) override;
  asio::awaitable<Status> EndStream() override { return inner_.EndStream(); }
  void AbortStream(const Error& cause) override { inner_.AbortStream(cause); }

  // 0 until a status has been recorded.
  int status() const { return status_; }
  uint64_t bytes() const { return bytes_; }

 private:
  void EnsureHeaderWritten();

  server::ResponseWriter& inner_;
  int status_ = 0;
  bool header_written_ = false;
  uint64_t bytes_ = 0;
};

}  // namespace relay::api::middleware
