#pragma once

#include <string>

namespace relay::auth {

// What a credential is, for start-up records and checks; holds no secret.
struct CredentialInfo {
  // The credentials file's "type" ("service_account", "authorized_user", "external_account",
  // "external_account_authorized_user", "impersonated_service_account"), "oauth_client" for an
  // OAuth client file, or "metadata" for the metadata server's identity.
  std::string kind;
  // The service account's email when known (the key's, the impersonated one's, the metadata
  // server's), else empty.
  std::string account;
};

}  // namespace relay::auth
