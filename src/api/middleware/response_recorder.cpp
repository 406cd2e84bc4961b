#include "api/middleware/response_recorder.h"

#include <utility>

namespace relay::api::middleware {

void ResponseRecorder::WriteHeader(int status) {
  // Informational replies (except the protocol switch) precede the real status.
  if (status >= 100 && status <= 199 && status != 101) {
    inner_.WriteHeader(status);
    return;
  }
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

void ResponseRecorder::Flush() {
  header_written_ = true;
  inner_.Flush();
}

}  // namespace relay::api::middleware
