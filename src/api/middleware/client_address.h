#pragma once

#include <optional>
#include <string_view>

#include "api/middleware/trusted_proxies.h"
#include "server/handler.h"

namespace relay::api::middleware {

// Takes the client's address from the headers a reverse proxy adds: the first value of
// True-Client-IP, else of X-Real-IP, else X-Forwarded-For up to its first ",". A candidate that
// is a plain IPv4 or IPv6 address becomes Request::remote_addr (bare, without a port); anything
// else leaves the connection's address alone, and a header that is present but not an address
// does not pass the choice on to the next one.
//
// With `trusted` set, the headers count only on a connection from a trusted proxy (an empty
// list trusts none), and X-Forwarded-For names the right-most address that is not a trusted
// proxy (TrustedProxies::ClientFromForwardedFor).
server::Middleware ClientAddress(std::optional<TrustedProxies> trusted = std::nullopt);

// A dotted-decimal IPv4 address (four fields 0-255, no leading zeros) or an IPv6 address in text
// form without a zone suffix.
bool IsPlainIpAddress(std::string_view text);

}  // namespace relay::api::middleware
