#pragma once

#include "server/handler.h"

namespace relay::api::middleware {

// Routes "/health/" like "/health": when the path to route by (the routing override if set, else
// the decoded request path) is longer than "/" and ends with "/", the routing override becomes
// that path without its last "/". Only one slash goes; the request's own path is left as sent,
// so later steps that read it still see the slash.
server::Middleware StripSlashes();

}  // namespace relay::api::middleware
