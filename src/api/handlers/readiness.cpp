/*
 * Decides whether the service should get traffic and answers probes with the result. Serve turns a
 * reason from NotReadyReason into a 503 and the lack of one into a 200. Draining is checked before
 * the token, so its reason wins.
 */
#include "api/handlers/readiness.h"

#include <string>

#include "api/texts.h"

namespace relay::api::handlers {

std::optional<std::string_view> Readiness::NotReadyReason() const {
  if (draining_.load(std::memory_order_relaxed)) return texts::kNotReadyDraining;
  if (!token_required_ || !token_status_) return std::nullopt;
  const auth::TokenStatus token = token_status_();
  if (token.fresh) return std::nullopt;
  // A token that is held but not fresh still counts as ready, unless the last request failed.
  if (token.last_failed) return texts::kNotReadyTokenFailed;
  if (!token.held) return texts::kNotReadyNoToken;
  return std::nullopt;
}

asio::awaitable<void> Readiness::Serve(server::ResponseWriter& w, server::Request& /*r*/) const {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  const std::optional<std::string_view> reason = NotReadyReason();
  if (!reason) {
    w.WriteHeader(200);
    w.Write(texts::kReadyBody);
    co_return;
  }
  std::string body;
  body.reserve(texts::kNotReadyPrefix.size() + reason->size() + texts::kNotReadySuffix.size());
  body.append(texts::kNotReadyPrefix).append(*reason).append(texts::kNotReadySuffix);
  w.WriteHeader(503);
  w.Write(std::move(body));
}

}  // namespace relay::api::handlers
