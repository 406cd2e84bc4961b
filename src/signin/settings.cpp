/*
 * Translates the auth section of the configuration into sign-in settings. The mode decides the
 * issuer and the key source; audiences, required claims and leeway are copied whatever the mode,
 * and an unrecognised mode stays kNone.
 */
#include "signin/settings.h"

namespace relay::signin {

Settings SettingsFrom(const config::AuthConfig& auth) {
  Settings settings;
  if (auth.mode == "oidc") {
    settings.mode = Mode::kOidc;
    settings.rules.issuer = auth.issuer;
    // Trailing slashes would double the one before ".well-known". Only this copy is trimmed, as
    // rules.issuer is compared exactly.
    std::string base = auth.issuer;
    while (!base.empty() && base.back() == '/') base.pop_back();
    settings.keys.discovery_url = base + "/.well-known/openid-configuration";
    settings.keys.jwks_url = auth.jwks_url;
  } else if (auth.mode == "iap") {
    settings.mode = Mode::kIap;
    settings.rules.issuer = std::string(kIapIssuer);
    // No discovery address is set in this mode, so this one needs a default.
    settings.keys.jwks_url = auth.jwks_url.empty() ? std::string(kIapKeySetUrl) : auth.jwks_url;
  }
  settings.rules.audiences = auth.audience;
  for (const auto& [name, values] : auth.required_claims) {
    settings.rules.required.push_back(RequiredClaim{name, values});
  }
  settings.rules.leeway = std::chrono::seconds(auth.leeway_seconds);
  return settings;
}

}  // namespace relay::signin
