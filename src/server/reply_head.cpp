/*
 * Builds the head of an HTTP/1.1 reply from a handler's buffered response and the framing the
 * connection chose. Both builders settle the status first, then let one shared helper write the
 * status line and the handler's own lines; it reports which fields went out, and the builders add
 * only what is still lacking. The Connection step comes last because it also writes the blank line
 * that ends the head. For a streamed reply, ChooseStreamBody picks the framing that
 * BuildStreamHead then writes.
 */
#include "server/reply_head.h"

#include <cstdio>
#include <ctime>

#include "http/status_text.h"

namespace relay::server {
namespace {

// Tab, LF, FF, CR and ESC (0x09, 0x0A, 0x0C, 0x0D, 0x1B) pass as text; the other bytes below 0x20
// mark the body as binary.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Length of the UTF-8 sequence starting at s[i] when it is valid and complete; 0 when it is
// invalid; -1 when it is cut off by the end of `s`.
int Utf8SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len;
  // Bounds of the next continuation byte. Only the second byte can have narrower ones: E0 and F0
  // raise `lo` to refuse overlong forms, ED lowers `hi` to refuse surrogates, F4 lowers it to stay
  // within U+10FFFF. The loop then resets both.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  // C0 and C1 are left out, as they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    // Bytes before the cut have passed their check by now: E2 82 at the end gives -1, but E2 41
    // gives 0.
    if (i + k >= s.size()) return -1;
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return len;
}

void AppendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  size_t start = out.size();
  out.append(http::TrimBlanks(value));
  // Starts at the value, so the CR LF that ends earlier lines is left alone.
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

}  // namespace

bool StatusAllowsBody(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

int WireStatus(const BufferedResponse& response) {
  int status = response.status();
  return (status < 100 || status > 999) ? 500 : status;
}

// Judges the wire status, not the written one: a handler's 42 goes out as 500, and its body with
// it.
bool SendsBody(const BufferedResponse& response, const ReplyFraming& framing) {
  return !framing.head_request && StatusAllowsBody(WireStatus(response)) &&
         !response.body().empty();
}

bool ReplyAsksClose(const http::Headers& headers) {
  return headers.HasToken("Connection", "close");
}

std::string_view SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  // Only a body longer than the window may end it in mid-sequence; a shorter one that stops there
  // is truly incomplete and counts as binary.
  bool cut = body.size() > head.size();
  for (size_t i = 0; i < head.size();) {
    unsigned char c = static_cast<unsigned char>(head[i]);
    if (IsBinaryByte(c)) return "application/octet-stream";
    int len = Utf8SequenceLength(head, i);
    if (len == 0 || (len < 0 && !cut)) return "application/octet-stream";
    if (len < 0) break;  // a sequence split by the 512-byte window
    i += static_cast<size_t>(len);
  }
  return "text/plain; charset=utf-8";
}

std::string HttpDateNow() {
  time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  // Spelled out rather than strftime'd: the names must not follow the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  int n = snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
                   utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour,
                   utc.tm_min, utc.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

namespace {

// What the handler's own header lines said, as far as framing goes.
struct HandlerLines {
  bool length = false;  // a Content-Length line went out (HEAD replies only)
  bool type = false;
  bool connection = false;
};

// The status line and the handler's header lines, with Date; framing lines are the caller's.
HandlerLines AppendStatusAndLines(std::string& out, int status, const http::Headers& headers,
                                  const ReplyFraming& framing, std::string_view date) {
  const bool body_allowed = StatusAllowsBody(status);
  out.reserve(256 + headers.size() * 48);
  out.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
  if (std::string_view text = http::StatusText(status); !text.empty()) {
    out.append(text);
  } else {
    out.append("status code ").append(std::to_string(status));
  }
  out.append("\r\n");

  // Records only lines that are really sent, since the callers add their own where a flag stays
  // false.
  HandlerLines seen;
  bool has_date = false;
  for (const auto& field : headers) {
    std::string_view name = field.name;
    if (!http::IsToken(name)) continue;
    if (http::EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    if (http::EqualsIgnoreCase(name, "Content-Length")) {
      // A HEAD reply announces the length of the body a GET would get; every other reply
      // is framed by the bytes actually sent.
      if (!body_allowed || !framing.head_request || seen.length) continue;
      seen.length = true;
    } else if (http::EqualsIgnoreCase(name, "Content-Type")) {
      if (status == 304) continue;
      seen.type = true;
    } else if (http::EqualsIgnoreCase(name, "Connection")) {
      // AppendConnection settles the closing case alone, so a handler's "keep-alive" cannot
      // contradict it.
      if (framing.close) continue;
      seen.connection = true;
    } else if (http::EqualsIgnoreCase(name, "Date")) {
      has_date = true;
    }
    AppendLine(out, name, field.value);
  }
  if (!has_date) out.append("Date: ").append(date).append("\r\n");
  return seen;
}

// Writes only what departs from the version's default: HTTP/1.1 stays open unless told otherwise,
// HTTP/1.0 closes. A Connection line from the handler takes the place of the added keep-alive.
void AppendConnection(std::string& out, const ReplyFraming& framing, const HandlerLines& seen) {
  if (framing.close) {
    if (!framing.http10) out.append("Connection: close\r\n");
  } else if (framing.http10 && !seen.connection) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

}  // namespace

std::string BuildReplyHead(const BufferedResponse& response, const ReplyFraming& framing,
                           std::string_view date) {
  const int status = WireStatus(response);
  const bool body_allowed = StatusAllowsBody(status);
  const std::string& body = response.body();

  std::string out;
  HandlerLines seen = AppendStatusAndLines(out, status, response.headers(), framing, date);
  // An empty GET reply still needs "Content-Length: 0", or the client could not tell where it
  // ends. An empty HEAD reply gets no length, because the handler may simply have left out the
  // body.
  if (body_allowed && !seen.length && (!framing.head_request || !body.empty())) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  if (body_allowed && !seen.type && !body.empty()) {
    out.append("Content-Type: ").append(SniffContentType(body)).append("\r\n");
  }
  AppendConnection(out, framing, seen);
  return out;
}

// The order decides: HEAD or a 204 gives kNone even with a length, and a known length wins over
// chunked coding, which HTTP/1.0 clients do not understand.
StreamBody ChooseStreamBody(int status, const ReplyFraming& framing,
                            std::optional<uint64_t> length) {
  if (framing.head_request || !StatusAllowsBody(status)) return StreamBody::kNone;
  if (length) return StreamBody::kLength;
  return framing.http10 ? StreamBody::kUntilClose : StreamBody::kChunked;
}

std::string BuildStreamHead(const BufferedResponse& response, const ReplyFraming& framing,
                            StreamBody body, std::optional<uint64_t> length,
                            std::string_view date) {
  const int status = WireStatus(response);
  std::string out;
  HandlerLines seen = AppendStatusAndLines(out, status, response.headers(), framing, date);
  // `body` is kNone for HEAD as well as for 204 and 304, so the status is checked again to keep a
  // length off the latter. A HEAD reply of unknown length gets neither framing line.
  const bool head_length = framing.head_request && StatusAllowsBody(status) && !seen.length;
  if ((body == StreamBody::kLength || head_length) && length) {
    out.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
  } else if (body == StreamBody::kChunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  }
  AppendConnection(out, framing, seen);
  return out;
}

}  // namespace relay::server
