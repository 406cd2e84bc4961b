#pragma once

#include <exception>
#include <functional>

#include "common/asio.h"
#include "server/request.h"
#include "server/response_writer.h"
#include "server/texts.h"

namespace relay::server {

// Answers one request. Handlers are coroutines, so that waiting for the upstream or for a token
// never blocks an I/O thread. A Handler stored in the chain lives as long as the server; callers
// always invoke a long-lived Handler object, never a temporary, because the coroutine refers to
// the callable's captures.
using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// Takes the next handler and returns a handler that wraps it.
using Middleware = std::function<Handler(Handler next)>;

// Thrown by a handler to cut its own reply off: the server closes the connection without
// completing the reply and without a log line.
class AbortHandler : public std::exception {
 public:
  const char* what() const noexcept override { return texts::kAbortHandler.data(); }
};

}  // namespace relay::server
