#pragma once

#include <string>

#include "auth/credential_info.h"
#include "config/config.h"

namespace relay::app {

// Where the configuration says the identity comes from: "file <credentials_path>", "metadata
// server" or "application-default order".
std::string CredentialSourceText(const config::GoogleConfig& google);

// What --check says of working credentials: "<kind> <account> (<source>)", the account left out
// when it is not known.
std::string CredentialText(const auth::CredentialInfo& credential,
                           const config::GoogleConfig& google);

}  // namespace relay::app
