#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay::config {

// Why an allowed_origins entry can never match the Origin header a browser sends
// (scheme://host[:port], lower case compared, no default port, no path), and the entry that
// was probably meant when one follows from it.
struct OriginProblem {
  std::string_view reason;  // config/texts.h
  std::string fix;          // empty: none to offer
};

// Nothing for an entry that can match: an exact origin, "*", "null" (the opaque origin), or a
// pattern with one "*" in it, whose text before the "*" must begin the origin and whose text
// after it must end it ("https://*.example.org", "*.example.org", "http://localhost:*").
std::optional<OriginProblem> CheckAllowedOrigin(std::string_view entry);

}  // namespace relay::config
