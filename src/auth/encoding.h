#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::auth {

// Standard alphabet with padding (HTTP Basic credentials).
std::string Base64Encode(std::string_view data);
// URL-safe alphabet without padding (JWS segments).
std::string Base64UrlEncode(std::string_view data);
// URL-safe alphabet; trailing padding is accepted but not required. Nullopt on any other byte.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// application/x-www-form-urlencoded: letters, digits and - . _ ~ stay, a space becomes "+",
// every other byte "%XX".
std::string FormEscape(std::string_view value);
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace relay::auth
