#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token.h"
#include "auth/token_provider.h"
#include "common/asio.h"
#include "common/error.h"
#include "upstream/transport.h"

namespace relay::auth {

class TokenCache;

struct GoogleClientOptions {
  // The wall clock for expiry and assertion times; empty means the system clock.
  WallClock now;
  // Bound on one whole token request (every HTTPS call of it carries the same time-out).
  std::chrono::milliseconds token_request_timeout{30000};
  // Whether an external account may run its executable credential source; unset means the
  // environment variable GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES is "1", read at construction.
  std::optional<bool> allow_executables;
};

// The service's access-token provider, built from a Google credentials file.
class GoogleClient final : public TokenProvider {
 public:
  explicit GoogleClient(std::unique_ptr<TokenCache> token_source);
  ~GoogleClient() override;
  GoogleClient(const GoogleClient&) = delete;
  GoogleClient& operator=(const GoogleClient&) = delete;

  asio::awaitable<Result<std::string>> GetAccessToken() override;

 private:
  const std::unique_ptr<TokenCache> token_source_;
};

// Reads the credentials file once and prepares the token source; contacts no token service.
// Errors: "failed to read credentials file: <cause>", "failed to initialize Google client:
// <cause>". `transport` must outlive the client and every token request it starts.
Result<std::unique_ptr<GoogleClient>> NewGoogleClient(std::string_view credentials_path,
                                                      upstream::Transport& transport,
                                                      GoogleClientOptions options = {});

}  // namespace relay::auth
