#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace relay::auth {

// "2024-05-01T12:30:00Z", "2024-05-01T12:30:00.123456789+02:00". Nullopt when malformed.
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace relay::auth
