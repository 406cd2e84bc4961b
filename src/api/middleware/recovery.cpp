#include "api/middleware/recovery.h"

#include <utility>

namespace relay::api::middleware {
namespace {

// `next` is the step's own handler, which lives in the chain for as long as the server runs.
asio::awaitable<void> Recover(const server::Handler& next, server::ResponseWriter& w,
                              server::Request& r) {
  try {
    co_await next(w, r);
  } catch (const server::AbortHandler&) {
    throw;
  } catch (...) {
    WriteCrashReportOfCurrentException();
    if (r.headers.Get("Connection") != "Upgrade") w.WriteHeader(500);
  }
}

}  // namespace

server::Middleware Recoverer() {
  return [](server::Handler next) -> server::Handler {
    return [next = std::move(next)](server::ResponseWriter& w, server::Request& r) {
      return Recover(next, w, r);
    };
  };
}

}  // namespace relay::api::middleware
