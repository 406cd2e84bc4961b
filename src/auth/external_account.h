#pragma once

#include <memory>

#include "auth/fetch_context.h"
#include "auth/json_reader.h"

namespace relay::auth {

inline constexpr const char* kGoogleStsTokenUrl = "https://sts.googleapis.com/v1/token";

struct ExternalAccountOptions {
  bool allow_executables = false;
};

// Workload and workforce identity federation: a subject token from the configured credential
// source, exchanged at the Security Token Service, then optionally a service account
// impersonated with the result.
Result<std::shared_ptr<TokenSource>> NewExternalAccountSource(
    const Json& credentials, const ExternalAccountOptions& options);

// The refresh-token grant of "external_account_authorized_user" credentials.
Result<std::shared_ptr<TokenSource>> NewExternalAuthorizedUserSource(const Json& credentials);

}  // namespace relay::auth
