#pragma once

#include <string_view>

#include "server/handler.h"

namespace relay::api::middleware {

// Takes the client's address from the headers a reverse proxy adds: the first value of
// True-Client-IP, else of X-Real-IP, else X-Forwarded-For up to its first ",". A candidate that
// is a plain IPv4 or IPv6 address becomes Request::remote_addr (bare, without a port); anything
// else leaves the connection's address alone, and a header that is present but not an address
// does not pass the choice on to the next one.
server::Middleware ClientAddress();

// A dotted-decimal IPv4 address (four fields 0-255, no leading zeros) or an IPv6 address in text
// form without a zone suffix.
bool IsPlainIpAddress(std::string_view text);

}  // namespace relay::api::middleware
