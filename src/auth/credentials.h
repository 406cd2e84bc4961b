#pragma once

#include <memory>
#include <string_view>

#include "auth/credential_info.h"
#include "auth/fetch_context.h"
#include "auth/json_reader.h"

namespace relay::auth {

struct CredentialOptions {
  // Whether an external account may run its executable credential source.
  bool allow_executables = false;
};

// Recognises one of Google's credential formats and prepares its token source; sends nothing.
// Recognition order: the OAuth client form ("web", else "installed", with redirect URIs), then
// the "type" member.
Result<std::shared_ptr<TokenSource>> NewTokenSourceFromJson(std::string_view document,
                                                            const CredentialOptions& options);

// The kind and account of a document NewTokenSourceFromJson accepted.
CredentialInfo DescribeCredentials(std::string_view document);

}  // namespace relay::auth
