#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "logger/logger.h"
#include "signin/key_set_cache.h"
#include "signin/settings.h"
#include "signin/verified_cache.h"
#include "upstream/transport.h"

namespace relay::signin {

using WallNow = std::function<std::chrono::system_clock::time_point()>;

// What a token is worth.
struct Decision {
  enum class Outcome {
    kAllowed,       // signed by the issuer, valid now, every claim as required
    kNoToken,       // none was sent
    kInvalid,       // malformed, badly signed, expired, another issuer or audience
    kInsufficient,  // valid, but a required claim is missing or not accepted
    kUnavailable,   // no key set could be fetched yet, so nothing can be verified
  };
  Outcome outcome = Outcome::kNoToken;
  std::string reason;  // a short text for every refusal; never the token
  std::string user;    // kAllowed: "email", else "sub"
};

// Verifies viewers' tokens: the signature with the issuer's key named by "kid", then the claims.
// Built once at start-up and shared by every request.
class Verifier {
 public:
  Verifier(const Settings& settings, upstream::Transport& transport, const log::Logger& logger,
           WallNow wall_now = std::chrono::system_clock::now,
           SteadyNow steady_now = std::chrono::steady_clock::now);

  // `token` as the request carried it (empty: none).
  asio::awaitable<Decision> Verify(std::string token) const;

  // Fetches the key set in the background on `executor`, retrying until it arrives.
  void Start(asio::any_io_executor executor) const { keys_->Start(std::move(executor)); }

  const VerifiedCache& verified() const { return *verified_; }

 private:
  ClaimRules rules_;
  WallNow wall_now_;
  std::shared_ptr<KeySetCache> keys_;
  std::unique_ptr<VerifiedCache> verified_;
};

}  // namespace relay::signin
