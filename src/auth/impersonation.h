#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/fetch_context.h"

namespace relay::auth {

struct ImpersonationCall {
  std::string url;  // ...serviceAccounts/<email>:generateAccessToken
  std::vector<std::string> delegates;
  int64_t lifetime_seconds = 3600;
};

// Google's generate-access-token call, authorised by a token of the source credentials.
asio::awaitable<Result<Token>> GenerateAccessToken(const FetchContext& ctx,
                                                   const ImpersonationCall& call,
                                                   std::string_view source_token);

// Impersonated service-account credentials: a token of `source`, then the generate call.
std::shared_ptr<TokenSource> NewImpersonatedSource(std::shared_ptr<TokenSource> source,
                                                   ImpersonationCall call);

}  // namespace relay::auth
