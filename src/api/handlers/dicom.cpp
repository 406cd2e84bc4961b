#include "api/handlers/dicom.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "api/handlers/forward_path.h"
#include "api/handlers/forwarded_headers.h"
#include "api/handlers/query.h"
#include "api/texts.h"
#include "http/headers.h"
#include "server/error_reply.h"

namespace relay::api::handlers {
namespace {

// Without a bound of the request's own, a declared length is trusted this far for the initial
// allocation; a longer body still arrives, it just grows the buffer.
constexpr uint64_t kUnboundedReserve = uint64_t{64} << 20;

std::string ForwardedPath(std::string_view path, std::string_view raw_query) {
  std::string query = ReencodeQuery(raw_query);
  if (query.empty()) return std::string(path);
  std::string out;
  out.reserve(path.size() + 2 + query.size());
  if (!path.starts_with('/')) out.push_back('/');
  out.append(path).push_back('?');
  out.append(query);
  return out;
}

// The methods DICOMweb uses; anything else (TRACE, CONNECT, PATCH) never reaches the store.
// An OPTIONS that is a cross-origin preflight has already been answered by the CORS step.
constexpr std::array<std::string_view, 6> kForwardedMethods = {"GET", "HEAD",   "POST",
                                                               "PUT", "DELETE", "OPTIONS"};
constexpr std::string_view kAllowedMethods = "GET, HEAD, POST, PUT, DELETE, OPTIONS";

bool IsForwardedMethod(std::string_view method) {
  return std::find(kForwardedMethods.begin(), kForwardedMethods.end(), method) !=
         kForwardedMethods.end();
}

}  // namespace

asio::awaitable<void> DicomHandler::ForwardRequest(server::ResponseWriter& w,
                                                   server::Request& request) const {
  const std::string_view path = PathBelowPrefix(request);

  if (logger_.Enabled(log::Level::kDebug)) {
    const std::string url = EscapedTarget(request);
    logger_.Debug(
        texts::kLogForwarding,
        {log::Text("path", path), log::Text("method", request.method), log::Text("url", url)});
  }

  if (!IsForwardedMethod(request.method)) {
    w.header().Set("Allow", kAllowedMethods);
    server::WriteErrorReply(w, 405, texts::kMethodNotAllowed);
    co_return;
  }

  if (!IsConfined(path)) {
    server::WriteErrorReply(w, 400, texts::kInvalidPath);
    co_return;
  }

  // A chunked body is read whole just like a declared one: forwarding it empty would lose it.
  std::string body;
  const bool declared = request.content_length.has_value() && *request.content_length > 0;
  if (declared || request.chunked) {
    if (declared && request.body_limit > 0 && *request.content_length > request.body_limit) {
      server::WriteErrorReply(w, 413, texts::kBodyTooLarge);
      co_return;
    }
    if (declared) {
      body.reserve(request.body_limit > 0 ? *request.content_length
                                          : std::min(*request.content_length, kUnboundedReserve));
    }
    Status read = co_await request.ReadBody(body);
    if (!read.ok()) {
      if (read.error().code() == Error::Code::kBodyTooLarge) {
        server::WriteErrorReply(w, 413, texts::kBodyTooLarge);
        co_return;
      }
      logger_.Error(texts::kLogFailedToReadBody, {log::Err(read.error())});
      server::WriteErrorReply(w, 500, texts::kFailedToReadBody);
      co_return;
    }
  }

  const std::string forwarded_path = ForwardedPath(path, request.raw_query);
  http::Headers headers = ForwardedRequestHeaders(request.headers);

  Result<store::Response> result =
      co_await client_.ForwardRequest(request.cancellation, request.write_deadline, request.method,
                                      forwarded_path, std::move(headers), std::move(body));
  if (!result.ok()) {
    logger_.Error(texts::kLogForwardingFailed, {log::Err(result.error())});
    server::WriteErrorReply(w, 500, std::string(texts::kRequestFailed) + result.error().message());
    co_return;
  }

  store::Response& reply = *result;
  if (urls_ != nullptr) urls_->Apply(reply, request, logger_);
  CopyStoreReplyHeaders(std::move(reply.headers), w.header());
  w.WriteHeader(reply.status);
  w.Write(std::move(reply.body));
}

DicomHandler NewDicomHandler(store::Client& client, const log::Logger& logger,
                             const StoreUrlRewrite* urls) {
  return DicomHandler(client, logger, urls);
}

}  // namespace relay::api::handlers
