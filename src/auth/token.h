#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace relay::auth {

// The wall clock the provider judges expiry by; tests substitute their own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Token {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  // No value: the token never expires.
  std::optional<std::chrono::system_clock::time_point> expiry;
};

// The one scope every token is asked for.
inline constexpr const char* kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";

}  // namespace relay::auth
