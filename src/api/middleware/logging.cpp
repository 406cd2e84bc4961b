#include "api/middleware/logging.h"

#include <chrono>
#include <utility>

#include "api/middleware/request_id.h"
#include "api/middleware/response_recorder.h"
#include "api/texts.h"

namespace relay::api::middleware {
namespace {

// `logger` and `next` belong to the step's handler, which lives in the chain for as long as the
// server runs. A failure escaping `next` skips the record on purpose: the recovery step outside
// answers such a request, and it is not logged as completed.
asio::awaitable<void> LogRequest(const log::Logger& logger, const server::Handler& next,
                                 server::ResponseWriter& w, server::Request& request) {
  const auto start = std::chrono::steady_clock::now();
  ResponseRecorder recorder(w);
  co_await next(recorder, request);
  const auto latency = std::chrono::steady_clock::now() - start;
  logger.Info(texts::kLogApiRequest,
              {log::Text("method", request.method), log::Text("path", request.path),
               log::Text("query", request.raw_query), log::Int("status", recorder.status()),
               log::Duration("latency", latency), log::Text("ip", request.remote_addr),
               log::Text("user-agent", request.headers.Get("User-Agent")),
               log::Int("bytes", static_cast<int64_t>(recorder.bytes())),
               log::Text("request_id", request.headers.Get(kRequestIdHeader))});
}

}  // namespace

asio::awaitable<void> AuditRequest(const log::Logger& logger, const server::Handler& next,
                                   server::ResponseWriter& w, server::Request& request,
                                   std::string_view user_id) {
  ResponseRecorder recorder(w);
  co_await next(recorder, request);
  logger.Info(texts::kLogDicomAccess,
              {log::Text("userID", user_id), log::Text("action", request.method),
               log::Text("resource", request.path), log::Int("status", recorder.status()),
               log::Text("request_id", request.headers.Get(kRequestIdHeader))});
}

server::Middleware Logger(const log::Logger& logger) {
  return [&logger](server::Handler next) -> server::Handler {
    return [&logger, next = std::move(next)](server::ResponseWriter& w, server::Request& request) {
      return LogRequest(logger, next, w, request);
    };
  };
}

server::Middleware AuditLog(const log::Logger& logger) {
  return [&logger](server::Handler next) -> server::Handler {
    return [&logger, next = std::move(next)](server::ResponseWriter& w, server::Request& request) {
      // Without sign-in no user is known: the placeholder keeps the record's shape stable.
      return AuditRequest(logger, next, w, request, texts::kAuditUserPlaceholder);
    };
  };
}

}  // namespace relay::api::middleware
