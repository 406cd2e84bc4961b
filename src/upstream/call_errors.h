#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/quote.h"

namespace relay::upstream {

// What ends a call, in the words every path of the client (libcurl or HTTP/2) reports it.
inline Error CanceledError() { return Error("context canceled", Error::Code::kCanceled); }
inline Error DeadlineExceededError() {
  return Error("context deadline exceeded", Error::Code::kTimeout);
}
inline std::string BodyLimitCause(uint64_t limit) {
  return "response body exceeds the limit of " + std::to_string(limit) + " bytes";
}

// A 307 or 308 whose request body may not go where it points: the call ends rather than send the
// request without its body.
inline std::string BodyWouldLeaveOriginCause(int status, std::string_view quoted_location) {
  std::string cause = "not following the ";
  cause.append(std::to_string(status)).append(" redirect to ").append(quoted_location);
  cause.append(": the request body is not sent to another origin");
  return cause;
}

// A reply the client cannot read.
inline std::string MalformedStatusCause(std::string_view code) {
  return "malformed HTTP status code " + Quote(code);
}
inline std::string InvalidLengthCause(std::string_view length) {
  return "invalid Content-Length " + Quote(length);
}
inline std::string HeaderBlockLimitCause(size_t limit) {
  return "response header block exceeds the limit of " + std::to_string(limit) + " bytes";
}

}  // namespace relay::upstream
