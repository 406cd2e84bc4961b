#pragma once

#include <memory>
#include <string>

#include "auth/fetch_context.h"

namespace relay::auth {

// Where the client's ID and secret travel in a refresh-token grant.
enum class ClientAuth { kFormBody, kBasicHeader };

struct RefreshGrant {
  std::string token_url;
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  ClientAuth client_auth = ClientAuth::kFormBody;
};

// The OAuth 2.0 refresh-token grant (authorized-user credentials, and the external-account
// authorized-user kind at the Security Token Service). A refresh token in a reply replaces the
// one held.
std::shared_ptr<TokenSource> NewRefreshGrantSource(RefreshGrant grant);

}  // namespace relay::auth
