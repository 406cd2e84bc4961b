#pragma once

#include <string>
#include <string_view>

#include "http/headers.h"
#include "server/buffered_response.h"

namespace relay::server {

// What the connection has decided about the reply that the head does not say by itself.
struct ReplyFraming {
  bool head_request = false;  // the request's method was HEAD: no body goes out
  bool http10 = false;        // the request was HTTP/1.0
  bool close = false;         // the connection closes after this reply
};

// False for 1xx, 204 and 304, which never carry a body.
bool StatusAllowsBody(int status);

// The status that goes on the wire: the written one, or 500 for a code outside 100-999.
int WireStatus(const BufferedResponse& response);

// Whether the body bytes of `response` are sent after the head.
bool SendsBody(const BufferedResponse& response, const ReplyFraming& framing);

// True when a Connection header of the handler's reply asks to close.
bool ReplyAsksClose(const http::Headers& headers);

// "text/plain; charset=utf-8" for a body that starts as UTF-8 text without control bytes,
// otherwise "application/octet-stream". Looks at the first 512 bytes only.
std::string_view SniffContentType(std::string_view body);

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current time.
std::string HttpDateNow();

// The status line and header block, ending with the blank line. The handler's header lines go
// out in the order set, except framing lines the server owns: Transfer-Encoding is never sent
// (bodies are framed by Content-Length); Content-Length is the body's own length unless the
// request was HEAD; replies without a body carry neither. Date, Content-Length, Content-Type
// (sniffed) and Connection are added when needed. Values have CR and LF turned into blanks so
// that no header can inject another; lines with an invalid name are dropped.
std::string BuildReplyHead(const BufferedResponse& response, const ReplyFraming& framing,
                           std::string_view date);

}  // namespace relay::server
