#pragma once

#include <string>

#include "config/config.h"

namespace relay::app {

// What --check and the start-up record say about the service's credentials.
struct CredentialDescription {
  std::string kind;     // the file's "type" ("service_account", ...); "unknown" when unreadable
  std::string account;  // the file's "client_email"; empty when it has none
  std::string source;   // "file <credentials_path>"
};

// The one place the command line and the start-up record learn about the credentials. For now
// it reads the configured file itself (bounded, nothing but "type" and "client_email" kept);
// it is the seam where the Google client's own description of its credentials takes over.
CredentialDescription DescribeCredential(const config::GoogleConfig& google);

// "<kind> <account> (<source>)", the account left out when empty.
std::string CredentialText(const CredentialDescription& credential);

}  // namespace relay::app
