#include "api/handlers/dicom.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/handlers/forward_path.h"
#include "api/handlers/forwarded_headers.h"
#include "api/handlers/query.h"
#include "api/handlers/streamed_reply.h"
#include "api/handlers/streamed_store_urls.h"
#include "api/handlers/upload_relay.h"
#include "api/texts.h"
#include "http/headers.h"
#include "server/error_reply.h"

// GCC 12 mistakes Asio's coroutine-frame allocator pair for a mismatch in large frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace relay::api::handlers {
namespace {

// A declared length is trusted this far for the initial allocation of a body held whole; a
// longer body still arrives, it just grows the buffer.
constexpr uint64_t kUnboundedReserve = uint64_t{64} << 20;

// At most this much of a streamed upload waits in the service for the store to take it.
constexpr size_t kUploadBufferBytes = size_t{1} << 20;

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

// The store call: with the upload passed on as it arrives when there is one, else with the body
// held whole and the request's write deadline as its bound.
asio::awaitable<Result<store::Response>> CallStore(const store::Client& client,
                                                   std::shared_ptr<UploadRelay> upload,
                                                   server::BodySource* source,
                                                   server::Request& request, std::string path,
                                                   http::Headers headers, std::string body) {
  if (upload) {
    co_return co_await ForwardWithUpload(client, std::move(upload), *source, request.cancellation,
                                         request.method, std::move(path), std::move(headers));
  }
  // The many calls of one HTTP/2 connection go out over the other I/O threads, so that reading
  // the store's replies does not compete with the connection's own thread.
  const store::Placement placement =
      request.version == 20 ? store::Placement::kSpread : store::Placement::kCallerThread;
  co_return co_await client.ForwardRequest(request.cancellation, request.write_deadline,
                                           request.method, path, std::move(headers),
                                           std::move(body), placement);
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

  // A chunked body is read just like a declared one: forwarding it empty would lose it. A body
  // over the stream threshold goes to the store as it arrives.
  std::string body;
  server::BodySource* source = nullptr;
  const bool declared = request.content_length.has_value() && *request.content_length > 0;
  if (declared || request.chunked) {
    if (declared && request.body_limit > 0 && *request.content_length > request.body_limit) {
      server::WriteErrorReply(w, 413, texts::kBodyTooLarge);
      co_return;
    }
    const bool held =
        declared && (stream_threshold_ == 0 || *request.content_length <= stream_threshold_);
    if (held) body.reserve(std::min(*request.content_length, kUnboundedReserve));
    Result<server::BodySource*> read = co_await request.ReadOrStreamBody(body);
    if (!read.ok()) {
      WriteBodyFailure(w, read.error());
      co_return;
    }
    source = *read;
  }

  const std::string forwarded_path = ForwardedPath(path, request.raw_query);
  http::Headers headers = ForwardedRequestHeaders(request.headers);

  std::shared_ptr<UploadRelay> upload;
  if (source != nullptr) {
    upload = std::make_shared<UploadRelay>(request.content_length, kUploadBufferBytes,
                                           co_await asio::this_coro::executor);
  }
  Result<store::Response> result = co_await CallStore(
      client_, upload, source, request, forwarded_path, std::move(headers), std::move(body));
  if (!result.ok() && upload) {
    // The viewer's body failing is what cut the call short.
    if (std::optional<Error> failed = upload->failure()) {
      WriteBodyFailure(w, *failed);
      co_return;
    }
  }
  if (!result.ok()) {
    logger_.Error(texts::kLogForwardingFailed, {log::Err(result.error())});
    server::WriteErrorReply(w, 500, std::string(texts::kRequestFailed) + result.error().message());
    co_return;
  }

  store::Response& reply = *result;
  bool urls_done = false;  // a streamed reply held and rewritten on the way
  if (reply.stream && urls_ != nullptr) {
    if (co_await RelayStreamWithStoreUrls(w, reply, request, *urls_, kStoreUrlHoldBytes,
                                          client_.request_timeout(), logger_)) {
      co_return;
    }
    urls_done = !reply.stream;
  }
  if (reply.stream) {
    const std::optional<uint64_t> length = DeclaredLength(reply.headers);
    CopyStoreReplyHeaders(std::move(reply.headers), w.header());
    w.WriteHeader(reply.status);
    co_await RelayStreamedReply(w, *reply.stream, length, request.cancellation,
                                client_.request_timeout(), logger_);
    co_return;
  }
  if (urls_ != nullptr && !urls_done) urls_->Apply(reply, request, logger_);
  CopyStoreReplyHeaders(std::move(reply.headers), w.header());
  w.WriteHeader(reply.status);
  w.Write(std::move(reply.body));
}

void DicomHandler::WriteBodyFailure(server::ResponseWriter& w, const Error& error) const {
  if (error.code() == Error::Code::kBodyTooLarge) {
    server::WriteErrorReply(w, 413, texts::kBodyTooLarge);
    return;
  }
  logger_.Error(texts::kLogFailedToReadBody, {log::Err(error)});
  server::WriteErrorReply(w, 500, texts::kFailedToReadBody);
}

DicomHandler NewDicomHandler(store::Client& client, const log::Logger& logger,
                             uint64_t stream_threshold_bytes, const StoreUrlRewrite* urls) {
  return DicomHandler(client, logger, stream_threshold_bytes, urls);
}

}  // namespace relay::api::handlers
