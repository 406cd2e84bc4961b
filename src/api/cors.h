#pragma once

#include <string>
#include <vector>

#include "server/handler.h"

namespace relay::api {

// The cross-origin step. Answers CORS preflight requests itself (always 200, no body, never
// routed) and adds the permission headers to every other reply whose origin and method the
// policy covers. It never refuses a request: without permission headers the browser withholds
// the reply. The policy is built once, here.
server::Middleware Cors(const std::vector<std::string>& allowed_origins);

}  // namespace relay::api
