#include "api/middleware/recovery.h"

#include <utility>

namespace relay::api::middleware {
server::Middleware Recoverer() {
  return [](server::Handler next) -> server::Handler {
    return [next = std::move(next)](server::ResponseWriter& w,
                                    server::Request& r) -> asio::awaitable<void> {
      try {
        co_await next(w, r);
      } catch (const server::AbortHandler&) {
        throw;
      } catch (...) {
        WriteCrashReportOfCurrentException();
        if (r.headers.Get("Connection") != "Upgrade") w.WriteHeader(500);
      }
    };
  };
}

}  // namespace relay::api::middleware
