#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace relay::upstream {

// Checks the caller's header lines before anything is sent: names must be tokens, values free of
// control bytes, and the connection-level headers must be ones that can be dropped on HTTP/2
// (Connection empty, "close" or "keep-alive"; no Upgrade; Transfer-Encoding only "chunked").
// Returns the cause, or "" when the lines can be sent.
std::string CheckRequestHeaders(const http::Headers& headers);

// Whether the transport asks for gzip itself (and so decodes it): the caller sent no
// Accept-Encoding and no Range, and the method is not HEAD.
bool AsksForGzip(const http::Headers& headers, std::string_view method);

// The header lines handed to curl for one request: the caller's lines (without Host,
// Content-Length and Transfer-Encoding, which follow from the URL and the body) in curl's "Name:
// value" form, lines that remove curl's own Accept, Expect and Content-Type unless the caller sent
// them, then Accept-Encoding when asking for gzip and `referer` when not empty.
std::vector<std::string> CurlHeaderLines(const http::Headers& headers, bool ask_gzip,
                                         std::string_view referer);

}  // namespace relay::upstream
