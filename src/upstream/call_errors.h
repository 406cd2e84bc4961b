#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace relay::upstream {

// What ends a call, in the words every path of the client (libcurl or HTTP/2) reports it.
inline Error CanceledError() { return Error("context canceled", Error::Code::kCanceled); }
inline Error DeadlineExceededError() {
  return Error("context deadline exceeded", Error::Code::kTimeout);
}
inline std::string BodyLimitCause(uint64_t limit) {
  return "response body exceeds the limit of " + std::to_string(limit) + " bytes";
}

}  // namespace relay::upstream
