#pragma once

#include <string>
#include <string_view>

#include "http/headers.h"
#include "upstream/parsed_url.h"

namespace relay::upstream {

// At most this many requests per call: the first one and the redirects after it.
inline constexpr int kMaxRequests = 10;

// 301, 302, 303, 307 and 308 are followed when they carry a Location.
bool IsFollowedRedirect(int status);

// The method of the request after a redirect, and whether it repeats the body: 301, 302 and 303
// turn everything but HEAD into a GET without body; 307 and 308 repeat method and body.
struct NextRequest {
  std::string method;
  bool keeps_body;
};
NextRequest AfterRedirect(int status, std::string_view method);

// Same scheme, host (letter case aside) and port, the scheme's default port standing for none.
bool IsSameOrigin(const ParsedUrl& a, const ParsedUrl& b);

// Credentials that follow a redirect only within the call's first origin.
bool IsSensitiveHeader(std::string_view name);

// The caller's headers as a follow-up request sends them: all of them, or all but the sensitive
// ones once the chain has left the first request's origin (another scheme, host or port: never
// a bearer token from https to http, nor to another port of the same host).
http::Headers FollowUpHeaders(const http::Headers& first_request_headers, bool strip_sensitive);

// Whether a request body may go to `next` on a 307 or 308: only within the first origin.
bool BodyMayFollow(const ParsedUrl& first, const ParsedUrl& next);

// The Referer to add to a follow-up request, or "" for none: the previous URL without its query
// (searches carry patient names) when the hop stays on the previous URL's host, unless the caller
// sent a Referer of its own (which is repeated as one of its headers) or the hop goes from https
// to http.
std::string RefererFor(const ParsedUrl& previous, const ParsedUrl& next, bool caller_has_referer);

}  // namespace relay::upstream
