#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/config.h"
#include "signin/claims.h"
#include "signin/key_set_cache.h"

namespace relay::signin {

enum class Mode { kNone, kOidc, kIap };

// Google's Identity-Aware Proxy: the issuer of its assertions and its published key set.
inline constexpr std::string_view kIapIssuer = "https://cloud.google.com/iap";
inline constexpr std::string_view kIapKeySetUrl =
    "https://www.gstatic.com/iap/verify/public_key-jwk";
// Where the token is: the viewer's bearer token, or the proxy's assertion.
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kIapHeader = "X-Goog-IAP-JWT-Assertion";

// Everything sign-in needs, from the auth section of the configuration.
struct Settings {
  Mode mode = Mode::kNone;
  ClaimRules rules;
  KeySource keys;
  KeySetTiming timing;
  size_t verified_cache_entries = 10'000;
};

// The settings for `auth`, which the configuration has already validated.
Settings SettingsFrom(const config::AuthConfig& auth);

}  // namespace relay::signin
