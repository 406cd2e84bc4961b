#pragma once

#include <optional>
#include <string>

#include "server/response_writer.h"

namespace relay::server {

class ReplyStream;

// The server's own reply writer: it keeps status, headers and body until the handler returns.
// A streamed reply goes to the ReplyStream the connection attached; with none attached (a
// handler run outside a server, in tests) the pieces are kept in the body and the calls noted.
class BufferedResponse final : public ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void WriteHeader(int status) override;
  size_t Write(std::string_view data) override;
  size_t Write(std::string&& data) override;
  void Flush() override { header_written_ = true; }

  asio::awaitable<Status> StartStream(std::optional<uint64_t> length) override;
  asio::awaitable<Result<size_t>> WriteStream(std::string_view piece) override;
  asio::awaitable<Status> EndStream() override;
  void AbortStream(const Error& cause) override;

  // Streamed replies go to `stream` from now on.
  void AttachStream(ReplyStream* stream) { stream_ = stream; }

  // The status to send: the one written, or 200 when none was.
  int status() const { return status_ == 0 ? 200 : status_; }
  int written_status() const { return status_; }  // 0 when none was written
  // True when WriteHeader was called again after a status had been set.
  bool superfluous_status() const { return superfluous_; }
  const http::Headers& headers() const { return headers_; }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

  // StartStream was called.
  bool streamed() const { return streamed_; }
  // Without an attached stream: the length StartStream declared, whether EndStream completed
  // and why the stream was cut, if it was.
  const std::optional<uint64_t>& stream_length() const { return stream_length_; }
  bool stream_ended() const { return stream_ended_; }
  const std::optional<Error>& stream_failure() const { return stream_failure_; }

 private:
  Error CutStream(Error cause);

  http::Headers headers_;
  std::string body_;
  int status_ = 0;
  bool header_written_ = false;
  bool superfluous_ = false;

  ReplyStream* stream_ = nullptr;
  bool streamed_ = false;
  bool stream_ended_ = false;
  std::optional<uint64_t> stream_length_;
  std::optional<Error> stream_failure_;
};

}  // namespace relay::server
