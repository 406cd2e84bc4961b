#include "api/middleware/recovery.h"

#include <utility>

namespace relay::api::middleware {
http::Middleware Recoverer() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w,
                                    http::Request& r) -> asio::awaitable<void> {
      try {
        co_await next(w, r);
      } catch (const http::AbortHandler&) {
        throw;
      } catch (...) {
        WriteCrashReportOfCurrentException();
        if (r.headers.Get("Connection") != "Upgrade") w.WriteHeader(500);
      }
    };
  };
}

}  // namespace relay::api::middleware
