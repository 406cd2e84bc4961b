#pragma once

#include <string>

#include "common/asio.h"
#include "common/error.h"

namespace relay::auth {

// Hands out a current access token. Safe to call from any number of coroutines at once.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // Errors read "failed to get access token: <cause>".
  virtual asio::awaitable<Result<std::string>> GetAccessToken() = 0;
};

}  // namespace relay::auth
