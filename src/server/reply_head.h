#pragma once

#include <cstdint>
#include <optional>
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

// How the body of a streamed reply is framed on the wire.
enum class StreamBody : uint8_t {
  kNone,        // no body goes out: HEAD, 1xx, 204, 304
  kLength,      // Content-Length, the length declared when the stream started
  kChunked,     // chunked coding, for an HTTP/1.1 request
  kUntilClose,  // the body runs until the connection closes, for an HTTP/1.0 request
};

StreamBody ChooseStreamBody(int status, const ReplyFraming& framing,
                            std::optional<uint64_t> length);

// The head of a streamed reply: the same lines as BuildReplyHead, but the framing follows
// `body` (Content-Length: `length`, or Transfer-Encoding: chunked, or neither) and no
// Content-Type is sniffed, since no body byte is known yet. A HEAD reply keeps the handler's
// Content-Length, or else announces `length` when known. kUntilClose needs `framing.close`.
std::string BuildStreamHead(const BufferedResponse& response, const ReplyFraming& framing,
                            StreamBody body, std::optional<uint64_t> length, std::string_view date);

}  // namespace relay::server
