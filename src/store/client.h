#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/token_provider.h"
#include "common/asio.h"
#include "common/error.h"
#include "config/config.h"
#include "http/headers.h"
#include "store/call_metrics.h"
#include "upstream/transport.h"

namespace relay::store {

// The store's reply, owned by the caller, as the HTTPS client hands it over: one line per
// header name (canonical form) holding the first value the store sent, no hop-by-hop lines.
using Response = upstream::Response;

// Performs one authenticated DICOMweb call against the configured DICOM store and hands back
// the whole reply. Built once at start-up and shared read-only by every request; the token
// provider and the transport must outlive it.
class Client {
 public:
  // `call_metrics`, when not null, counts every call and must outlive the client.
  Client(auth::TokenProvider& google_auth, const config::GoogleConfig& google_config,
         upstream::Transport& transport, uint64_t max_response_body_bytes,
         const CallMetrics* call_metrics = nullptr);

  // `path` follows the store's DICOMweb base ("studies", "/studies?limit=10"; a "/" is put
  // in front of a non-empty path lacking one). Host and Content-Length in `headers` are left
  // out; Authorization is replaced by the bearer token; the other lines go as they are, in
  // their order (the caller gives one line per name). Any status the store answers with is a
  // result; errors name the failed step ("failed to get access token: ...",
  // "failed to create request: ...", "failed to execute request: ...",
  // "failed to read response body: ..."). Emitting `ctx` abandons the call. The call ends
  // with "context deadline exceeded" after the configured request time-out or at `deadline`,
  // whichever comes first.
  asio::awaitable<Result<Response>> ForwardRequest(asio::cancellation_slot ctx,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::string_view method, std::string_view path,
                                                   http::Headers headers, std::string body) const;

  // The store's DICOMweb base followed by `path`, as ForwardRequest requests it.
  std::string Url(std::string_view path) const;

 private:
  auth::TokenProvider& google_auth_;
  upstream::Transport& transport_;
  std::string base_url_;  // endpoint + /v1/projects/.../dicomWeb, fixed at construction
  uint64_t max_response_body_bytes_;
  std::chrono::milliseconds request_timeout_;  // from google.request_timeout_seconds
  const CallMetrics* call_metrics_;
};

// The store's DICOMweb base: <api_endpoint>/v1/projects/<project_id>/locations/<location>/
// datasets/<dataset>/dicomStores/<dicom_store>/dicomWeb, the endpoint defaulting to
// https://healthcare.googleapis.com.
std::string DicomWebBase(const config::GoogleConfig& google);

// `max_response_body_bytes` bounds the reply body held in memory; 0 means 1 GiB.
Client NewClient(auth::TokenProvider& google_auth, const config::GoogleConfig& google_config,
                 upstream::Transport& transport, uint64_t max_response_body_bytes,
                 const CallMetrics* call_metrics = nullptr);

}  // namespace relay::store
