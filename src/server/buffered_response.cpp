#include "server/buffered_response.h"

#include <utility>

namespace relay::server {

void BufferedResponse::WriteHeader(int status) {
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
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return data.size();
}

size_t BufferedResponse::Write(std::string&& data) {
  if (status_ == 0) WriteHeader(200);
  size_t n = data.size();
  if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
  return n;
}

}  // namespace relay::server
