#include "support/openid_stand_in.h"

#include <utility>

namespace relay::testing {
namespace {

Reply Json(const nlohmann::json& body) {
  Reply r;
  r.body = body.dump();
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

}  // namespace

OpenIdStandIn::OpenIdStandIn() {
  server_.SetResponder([this](const RecordedRequest& request) { return Respond(request); });
}

void OpenIdStandIn::SetKeys(std::vector<nlohmann::json> jwks) {
  std::lock_guard lock(mu_);
  jwks_ = std::move(jwks);
}

void OpenIdStandIn::SetKeySetMode(KeySetMode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

void OpenIdStandIn::SetMaxAge(int seconds) {
  std::lock_guard lock(mu_);
  max_age_ = seconds;
}

size_t OpenIdStandIn::KeySetFetches() const {
  std::lock_guard lock(mu_);
  return key_set_fetches_;
}

size_t OpenIdStandIn::DiscoveryFetches() const {
  std::lock_guard lock(mu_);
  return discovery_fetches_;
}

Reply OpenIdStandIn::Respond(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  if (request.target == "/.well-known/openid-configuration") {
    ++discovery_fetches_;
    nlohmann::json doc = {{"issuer", server_.Origin()},
                          {"jwks_uri", server_.Url("/jwks")},
                          {"id_token_signing_alg_values_supported", {"RS256", "ES256"}}};
    return Json(doc);
  }
  if (request.target == "/jwks") {
    ++key_set_fetches_;
    switch (mode_) {
      case KeySetMode::kFail:
        return Reply::Text(503, "unavailable");
      case KeySetMode::kStall: {
        Reply r = Reply::Text(503, "late");
        r.delay = std::chrono::seconds(15);
        return r;
      }
      case KeySetMode::kServe:
        break;
    }
    nlohmann::json set = {{"keys", jwks_}};
    return Json(set).With("Cache-Control", "public, max-age=" + std::to_string(max_age_));
  }
  return Reply::Text(404, "not found");
}

}  // namespace relay::testing
