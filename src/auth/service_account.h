#pragma once

#include <memory>
#include <string>

#include "auth/fetch_context.h"

namespace relay::auth {

inline constexpr const char* kGoogleTokenUri = "https://oauth2.googleapis.com/token";

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;
  std::string private_key_id;
  std::string token_uri;  // empty: Google's OAuth 2.0 token endpoint
  std::string audience;   // empty: the token URI
};

// The OAuth 2.0 JWT bearer grant of a service-account key. The key is parsed at every request,
// so a damaged key shows when a token is first needed, not at start-up.
std::shared_ptr<TokenSource> NewServiceAccountSource(ServiceAccountKey key);

// The signed assertion the grant sends; exposed for tests.
Result<std::string> BuildServiceAccountAssertion(const ServiceAccountKey& key,
                                                 std::chrono::system_clock::time_point now);

}  // namespace relay::auth
