#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/signing_keys.h"
#include "support/tls_server.h"

namespace relay::testing {

// An OpenID provider as the relay sees it, on 127.0.0.1 over TLS (the test CA's certificate):
// the discovery document at /.well-known/openid-configuration naming /jwks, and the key set
// there. The keys can be changed (rotation) and the key-set endpoint made to fail or stall.
class OpenIdStandIn {
 public:
  enum class KeySetMode { kServe, kFail, kStall };

  OpenIdStandIn();

  // "https://127.0.0.1:<port>": the issuer, and the base of its URLs.
  std::string issuer() const { return server_.Origin(); }
  std::string jwks_url() const { return server_.Url("/jwks"); }

  // The JWKs the key set holds from now on.
  void SetKeys(std::vector<nlohmann::json> jwks);
  void SetKeySetMode(KeySetMode mode);
  // The Cache-Control max-age of the key set's replies (seconds).
  void SetMaxAge(int seconds);

  size_t KeySetFetches() const;
  size_t DiscoveryFetches() const;
  TlsServer& server() { return server_; }

 private:
  Reply Respond(const RecordedRequest& request);

  mutable std::mutex mu_;
  std::vector<nlohmann::json> jwks_;
  KeySetMode mode_ = KeySetMode::kServe;
  int max_age_ = 3600;
  size_t key_set_fetches_ = 0;
  size_t discovery_fetches_ = 0;
  TlsServer server_;  // last: its thread calls Respond
};

}  // namespace relay::testing
