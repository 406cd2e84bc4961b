#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/asio.h"
#include "common/error.h"
#include "http/headers.h"
#include "http/limits.h"
#include "upstream/body_source.h"
#include "upstream/body_stream.h"

namespace relay::upstream {

struct Request {
  std::string method = "GET";
  std::string url;  // absolute https:// (or http://) URL
  // Header lines to send, canonical names. Host and Content-Length are never taken from here.
  http::Headers headers;
  std::string body;
  // Set: the body is pulled from here as it is sent, instead of `body`. It cannot be sent twice:
  // a redirect that would repeat it (307, 308) is returned as the reply.
  std::shared_ptr<BodySource> body_source;
  // Bound on the reply body kept in memory; crossing it fails the call in the body stage.
  uint64_t max_body_bytes = http::kDefaultMaxBodyBytes;
  // Whole-call limit; zero means none (only cancellation ends the call).
  std::chrono::milliseconds timeout{0};
  // Never through a proxy, whatever the environment says: for the machine's own metadata server,
  // which no proxy can reach.
  bool direct = false;
  // Set: a large reply may come back as a stream (Response::stream) rather than whole.
  std::optional<StreamOptions> stream;
  // Set: the call may run on another io_context's HTTP/2 connection than its caller's (the least
  // busy one, when clearly less busy), for a caller that multiplexes many calls on one thread (an
  // HTTP/2 connection from the viewer), so that reading the replies does not compete with the
  // caller's own work. The reply, and each piece of a streamed one, still resumes the caller on
  // its executor. A hop through libcurl, and a call with a `body_source`, stay on the caller's
  // io_context.
  bool spread = false;
};

struct Response {
  int status = 0;
  std::string status_text;  // "400 Bad Request"
  // One line per header name (canonical form), holding the first value the server sent; the
  // hop-by-hop ones are gone.
  http::Headers headers;
  // The whole body, unless `stream` is set: the body is then pulled from it (`body` is empty).
  std::string body;
  // A streamed body (only for a request with StreamOptions whose reply proved large). The
  // headers are the final ones; a declared Content-Length stays when nothing is decoded. The
  // call's timeout ended with the head; dropping the reader ends the transfer.
  std::shared_ptr<BodyReader> stream = nullptr;
};

// Where a call failed, so that callers can name the step.
enum class Stage {
  kCreate,    // the request could not be built (bad method, URL that does not parse)
  kExchange,  // nothing usable came back: connect, TLS, proxy, redirects, cancellation
  kBody,      // the reply's header arrived but its body could not be read whole
};

struct Failure {
  Stage stage;
  // For kExchange: `Get "https://host/path": cause`; otherwise the plain cause.
  relay::Error error;
};

// The final reply, or where and why the call failed.
using CallResult = Result<Response, Failure>;

// The process-wide HTTPS client: one connection pool for upstream calls and token requests.
// Follows redirects, asks for gzip and decodes it when the caller sent no Accept-Encoding and
// no Range (and the method is not HEAD). Safe to call from any thread; the awaiting coroutine
// resumes on its own executor.
class Transport {
 public:
  virtual ~Transport() = default;
  // `cancel`: when emitted, the transfer is removed at once and the call fails (kExchange or
  // kBody, by how far it got) with a cancellation cause.
  virtual asio::awaitable<CallResult> Do(Request request, asio::cancellation_slot cancel = {}) = 0;
};

}  // namespace relay::upstream
