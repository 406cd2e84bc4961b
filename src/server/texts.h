#pragma once

#include <string_view>

// The server's fixed texts: what it writes on the wire by itself, the errors a handler reads
// back, and the lines it writes to standard error. Operators' alerts match the log lines and
// peers read the replies byte for byte: none of these may change.
namespace relay::server::texts {

// The plain error reply the server sends by itself before any handler ran (a malformed request,
// 431, 501, 417, 505): "HTTP/1.1 <code> <reason>", then this head, then "<code> <reason>" as body.
inline constexpr std::string_view kPlainErrorVersion = "HTTP/1.1 ";
inline constexpr std::string_view kPlainErrorHead =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
// The interim reply that invites a body announced with "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Router replies with no route for the path.
inline constexpr std::string_view kNotFound = "404 page not found";

// Errors a handler gets back from reading a body.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";
inline constexpr std::string_view kTimeout = "i/o timeout";
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";
inline constexpr std::string_view kMalformedChunked = "malformed chunked encoding";
// Errors a handler gets back from a streamed reply.
inline constexpr std::string_view kViewerGone = "client disconnected";
inline constexpr std::string_view kStreamStartedTwice = "reply stream already started";
inline constexpr std::string_view kStreamNotStarted = "reply stream not started";
inline constexpr std::string_view kStreamOver = "reply stream already ended or cut";
inline constexpr std::string_view kStreamTooLong = "reply body longer than its declared length";
inline constexpr std::string_view kStreamTooShort = "reply body shorter than its declared length";
inline constexpr std::string_view kStreamWrittenOutside = "body written outside the reply stream";
// A body asked for whole, or again, after it began to be handed over in pieces.
inline constexpr std::string_view kBodyStreamed = "request body already streamed";
inline constexpr std::string_view kBodyStopped = "request body abandoned";
// What AbortHandler says it is.
inline constexpr std::string_view kAbortHandler = "net/http: abort Handler";
// A graceful stop that did not end within its deadline.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// Lines on standard error.
inline constexpr std::string_view kLogConnectionFrom = "http: connection from ";  // + address
inline constexpr std::string_view kLogConnectionFailed = " failed: ";             // + reason
inline constexpr std::string_view kLogPanicServing = "http: panic serving ";      // + address
inline constexpr std::string_view kLogSuperfluousStatus =
    "http: superfluous response.WriteHeader call";
inline constexpr std::string_view kLogAcceptError = "http: Accept error: ";  // + where
inline constexpr std::string_view kLogRetryingIn = "; retrying in ";         // + delay

// Listening errors: "listen tcp <address>: ..." .
inline constexpr std::string_view kListenPrefix = "listen tcp ";
inline constexpr std::string_view kAlreadyListening = ": already listening";
inline constexpr std::string_view kMissingPort = ": missing port in address";
inline constexpr std::string_view kInvalidPort = ": invalid port";
inline constexpr std::string_view kNotAnIpAddress = ": not an IP address";

}  // namespace relay::server::texts
