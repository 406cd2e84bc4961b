#include "support/metadata_stand_in.h"

#include <string_view>

#include "support/store_stand_ins.h"

namespace relay::testing {
namespace {

Reply WithFlavor(Reply reply) { return std::move(reply.With("Metadata-Flavor", "Google")); }

}  // namespace

MetadataStandIn::MetadataStandIn()
    : server_(TestCa::Shared(), TlsServerOptions{.tls = false, .cert = {}}) {
  server_.SetResponder([this](const RecordedRequest& request) { return Respond(request); });
}

void MetadataStandIn::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

void MetadataStandIn::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void MetadataStandIn::SetEmail(std::string email) {
  std::lock_guard lock(mu_);
  email_ = std::move(email);
}

std::string MetadataStandIn::Host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

size_t MetadataStandIn::TokenRequests() const {
  size_t n = 0;
  for (const RecordedRequest& r : server_.Requests()) {
    if (std::string_view(r.target).starts_with(kTokenPath)) ++n;
  }
  return n;
}

Reply MetadataStandIn::Respond(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  if (mode_ == Mode::kError) return WithFlavor(Reply::Text(500, "Internal error"));
  if (mode_ == Mode::kNoFlavor) return TokenGrant(token_);
  if (request.Header("Metadata-Flavor") != "Google") {
    return WithFlavor(
        Reply::Text(403, "Missing required header \"Metadata-Flavor\": \"Google\"\n"));
  }
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (request.method == "GET" && path == kTokenPath) return WithFlavor(TokenGrant(token_));
  if (request.method == "GET" && path == kEmailPath) return WithFlavor(Reply::Text(200, email_));
  return WithFlavor(Reply::Text(404, "Not Found"));
}

}  // namespace relay::testing
