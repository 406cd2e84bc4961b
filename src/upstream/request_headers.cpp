/*
 * Turns a caller's header lines into the list libcurl is given for one request.
 * CheckRequestHeaders refuses lines that cannot be sent and returns the cause as text. AsksForGzip
 * decides whether compression is requested on the caller's behalf, an answer that fits the
 * ask_gzip argument of CurlHeaderLines, which builds the list. Nothing is kept between calls.
 */
#include "upstream/request_headers.h"

#include "common/quote.h"

namespace relay::upstream {
namespace {

// Tab is the one control byte let through; CR and LF are refused, so a value cannot start a line
// of its own. The bytes are read as unsigned char because 0x80 and above would be negative in a
// signed char and fail the test against 0x20.
bool IsValidValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool Is(std::string_view name, std::string_view wanted) {
  return http::EqualsIgnoreCase(name, wanted);
}

// Lines that follow from the URL and the body, whatever the caller says.
bool IsDerived(std::string_view name) {
  return Is(name, "Host") || Is(name, "Content-Length") || Is(name, "Transfer-Encoding");
}

std::string QuotedValues(const std::vector<std::string_view>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(Quote(values[i]));
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string CheckRequestHeaders(const http::Headers& headers) {
  std::vector<std::string_view> connection;
  std::vector<std::string_view> upgrade;
  std::vector<std::string_view> transfer_encoding;
  for (const auto& [name, value] : headers) {
    if (!http::IsToken(name)) return "invalid header field name " + Quote(name);
    if (!IsValidValue(value)) return "invalid header field value for " + Quote(name);
    if (Is(name, "Connection")) connection.push_back(value);
    if (Is(name, "Upgrade")) upgrade.push_back(value);
    if (Is(name, "Transfer-Encoding")) transfer_encoding.push_back(value);
  }
  if (!upgrade.empty() && !upgrade.front().empty()) {
    return "invalid Upgrade request header: " + QuotedValues(upgrade);
  }
  // An empty value passes, and the match is case-sensitive: "chunked" is accepted, "Chunked" is
  // refused. Two lines are refused even when each would pass alone.
  if (transfer_encoding.size() > 1 ||
      (transfer_encoding.size() == 1 && !transfer_encoding[0].empty() &&
       transfer_encoding[0] != "chunked")) {
    return "invalid Transfer-Encoding request header: " + QuotedValues(transfer_encoding);
  }
  if (connection.size() > 1 || (connection.size() == 1 && !connection[0].empty() &&
                                !Is(connection[0], "close") && !Is(connection[0], "keep-alive"))) {
    return "invalid Connection request header: " + QuotedValues(connection);
  }
  return {};
}

bool AsksForGzip(const http::Headers& headers, std::string_view method) {
  // An Accept-Encoding sent with an empty value counts as not sent. With a Range, the reply could
  // be a slice of the compressed bytes, which cannot be decoded by itself.
  return headers.Get("Accept-Encoding").empty() && headers.Get("Range").empty() && method != "HEAD";
}

std::vector<std::string> CurlHeaderLines(const http::Headers& headers, bool ask_gzip,
                                         std::string_view referer) {
  std::vector<std::string> lines;
  lines.reserve(headers.size() + 5);
  bool has_accept = false;
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    if (IsDerived(name)) continue;
    std::string_view v = http::TrimBlanks(value);
    if (ask_gzip && Is(name, "Accept-Encoding")) continue;  // empty: replaced by gzip below
    // These are set by name even when the value is empty: an empty Accept goes out as "Accept;"
    // and no "Accept:" line follows to remove it.
    has_accept = has_accept || Is(name, "Accept");
    has_expect = has_expect || Is(name, "Expect");
    has_content_type = has_content_type || Is(name, "Content-Type");
    std::string line = name;
    if (!v.empty()) {
      line.append(": ").append(v);
    } else if (Is(name, "User-Agent")) {
      line.append(":");  // an empty User-Agent means none at all
    } else {
      line.append(";");  // curl's form for a header with an empty value
    }
    lines.push_back(std::move(line));
  }
  // "Name:" removes a header curl would add by itself.
  if (!has_accept) lines.emplace_back("Accept:");
  if (!has_expect) lines.emplace_back("Expect:");
  if (!has_content_type) lines.emplace_back("Content-Type:");
  if (ask_gzip) lines.emplace_back("Accept-Encoding: gzip");
  if (!referer.empty()) lines.push_back("Referer: " + std::string(referer));
  return lines;
}

}  // namespace relay::upstream
