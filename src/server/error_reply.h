#pragma once

#include <string_view>

#include "server/response_writer.h"

namespace relay::server {

// The service's one form of answering a request with an error by itself: drops any
// Content-Length, sets Content-Type "text/plain; charset=utf-8" and X-Content-Type-Options
// "nosniff" (other headers already set stay), writes `status`, then `message` and "\n" as the
// whole body in one write.
void WriteErrorReply(ResponseWriter& w, int status, std::string_view message);

}  // namespace relay::server
