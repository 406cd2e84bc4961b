#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token_provider.h"
#include "common/asio.h"
#include "common/error.h"
#include "config/config.h"
#include "http/headers.h"
#include "store/call_metrics.h"
#include "upstream/body_source.h"
#include "upstream/transport.h"

namespace relay::store {

// The store's reply, owned by the caller, as the HTTPS client hands it over: one line per
// header name (canonical form) holding the first value the store sent, no hop-by-hop lines.
using Response = upstream::Response;

// The request body a call sends: bytes held whole, or a source that hands them over as they
// arrive from the viewer (an upload too large to hold).
struct Body {
  Body() = default;
  Body(std::string held) : bytes(std::move(held)) {}    // NOLINT(google-explicit-constructor)
  Body(std::shared_ptr<upstream::BodySource> streamed)  // NOLINT(google-explicit-constructor)
      : source(std::move(streamed)) {}

  std::string bytes;
  std::shared_ptr<upstream::BodySource> source;  // set: the body is pulled from it
};

// Where a call's exchange with the store runs: on its caller's I/O thread, or on the other I/O
// threads in turn (for a caller that multiplexes many calls on one connection; see
// upstream::Request::spread). The reply comes back on the caller's executor either way.
enum class Placement : uint8_t { kCallerThread, kSpread };

// How a call treats the store's reply body.
struct ReplyOptions {
  // The largest body a call accepts, held or streamed; 0: no bound when streaming is on, else
  // 1 GiB.
  uint64_t max_body_bytes = 0;
  // Replies larger than this come back as a stream (Response::stream); 0: always held whole.
  uint64_t stream_threshold_bytes = 0;
  // At most about this much of a streamed reply waits for the viewer before the store pauses.
  size_t stream_buffer_bytes = size_t{1} << 20;
};

// Performs one authenticated DICOMweb call against the configured DICOM store and hands back
// the whole reply. Built once at start-up and shared read-only by every request; the token
// provider and the transport must outlive it.
class Client {
 public:
  // `log_request_urls`: whether each call writes its plain "Requesting URL: " line.
  // `call_metrics`, when not null, counts every call and must outlive the client.
  Client(auth::TokenProvider& google_auth, const config::GoogleConfig& google_config,
         upstream::Transport& transport, const ReplyOptions& reply_options,
         bool log_request_urls = true, const CallMetrics* call_metrics = nullptr);

  // `path` follows the store's DICOMweb base ("studies", "/studies?limit=10"; a "/" is put
  // in front of a non-empty path lacking one). Host and Content-Length in `headers` are left
  // out; Authorization is replaced by the bearer token; the other lines go as they are, in
  // their order (the caller gives one line per name). A streamed `body` goes with its length
  // when the source knows it. A reply over the stream threshold comes back with
  // `Response::stream` set as soon as its head is in; the caller then pulls the body, and the
  // time-out and `ctx` no longer apply to it. Any status the store answers with is a
  // result; errors name the failed step ("failed to get access token: ...",
  // "failed to create request: ...", "failed to execute request: ...",
  // "failed to read response body: ..."). Emitting `ctx` abandons the call. The call ends
  // with "context deadline exceeded" after the configured request time-out or at `deadline`,
  // whichever comes first. `placement`: where the exchange runs (a streamed `body` keeps it on
  // the caller's thread).
  asio::awaitable<Result<Response>> ForwardRequest(
      asio::cancellation_slot ctx, std::chrono::steady_clock::time_point deadline,
      std::string_view method, std::string_view path, http::Headers headers, Body body,
      Placement placement = Placement::kCallerThread) const;

  // How long a call may wait for the store: for the reply's head, and then for each piece of a
  // streamed body.
  std::chrono::milliseconds request_timeout() const { return request_timeout_; }

  // The store's DICOMweb base followed by `path`, as ForwardRequest requests it.
  std::string Url(std::string_view path) const;

 private:
  auth::TokenProvider& google_auth_;
  upstream::Transport& transport_;
  std::string base_url_;  // endpoint + /v1/projects/.../dicomWeb, fixed at construction
  uint64_t max_response_body_bytes_;
  std::optional<upstream::StreamOptions> stream_;  // unset: replies held whole
  std::chrono::milliseconds request_timeout_;      // from google.request_timeout_seconds
  bool log_request_urls_;
  const CallMetrics* call_metrics_;
};

// The store's DICOMweb base: <api_endpoint>/v1/projects/<project_id>/locations/<location>/
// datasets/<dataset>/dicomStores/<dicom_store>/dicomWeb, the endpoint defaulting to
// https://healthcare.googleapis.com.
std::string DicomWebBase(const config::GoogleConfig& google);

// `max_response_body_bytes` bounds the reply body held in memory; 0 means 1 GiB. Replies are
// held whole.
Client NewClient(auth::TokenProvider& google_auth, const config::GoogleConfig& google_config,
                 upstream::Transport& transport, uint64_t max_response_body_bytes);
// The same with the reply options in full (streamed replies) and whether calls write their
// "Requesting URL: " line.
Client NewClient(auth::TokenProvider& google_auth, const config::GoogleConfig& google_config,
                 upstream::Transport& transport, const ReplyOptions& reply_options,
                 bool log_request_urls = true, const CallMetrics* call_metrics = nullptr);

}  // namespace relay::store
