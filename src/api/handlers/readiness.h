#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

#include "auth/token_status.h"
#include "common/asio.h"
#include "server/request.h"
#include "server/response_writer.h"

namespace relay::api::handlers {

// Whether the service can serve DICOMweb requests, for GET /ready: 200 {"status":"ready"}, or
// 503 {"status":"not ready","reason":"..."}:
// - "shutting down" once a graceful stop has begun (BeginDrain), so that the orchestrator stops
//   sending traffic while the requests in flight finish;
// - with `token_required` (the token fetched at start-up), "no access token yet" until the
//   first token request has ended, and "access token request failed" while the last one
//   failed and no usable token is held.
class Readiness {
 public:
  using TokenQuery = std::function<auth::TokenStatus()>;

  // `token_status` is asked only when `token_required`; it must be thread-safe.
  Readiness(bool token_required, TokenQuery token_status)
      : token_required_(token_required), token_status_(std::move(token_status)) {}
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Thread-safe; lasts for the process's life.
  void BeginDrain() { draining_.store(true, std::memory_order_relaxed); }

  // None when ready; otherwise why not.
  std::optional<std::string_view> NotReadyReason() const;

  asio::awaitable<void> Serve(server::ResponseWriter& w, server::Request& r) const;

 private:
  const bool token_required_;
  const TokenQuery token_status_;
  std::atomic<bool> draining_{false};
};

}  // namespace relay::api::handlers
