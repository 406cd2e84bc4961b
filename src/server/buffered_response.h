#pragma once

#include <string>

#include "server/response_writer.h"

namespace relay::server {

// The server's own reply writer: it keeps status, headers and body until the handler returns.
class BufferedResponse final : public ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void WriteHeader(int status) override;
  size_t Write(std::string_view data) override;
  size_t Write(std::string&& data) override;
  void Flush() override { header_written_ = true; }

  // The status to send: the one written, or 200 when none was.
  int status() const { return status_ == 0 ? 200 : status_; }
  int written_status() const { return status_; }  // 0 when none was written
  // True when WriteHeader was called again after a status had been set.
  bool superfluous_status() const { return superfluous_; }
  const http::Headers& headers() const { return headers_; }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

 private:
  http::Headers headers_;
  std::string body_;
  int status_ = 0;
  bool header_written_ = false;
  bool superfluous_ = false;
};

}  // namespace relay::server
