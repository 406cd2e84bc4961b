/*
 * Turns a buffered response into the field list of an HTTP/2 reply. One pass over the handler's
 * lines filters and cleans them, noting in three flags which of length, type and date it kept. The
 * steps after the loop read those flags to add what is still absent, so they must follow it.
 */
#include "server/h2_reply_head.h"

#include <array>

#include "common/ascii.h"
#include "http/headers.h"
#include "server/reply_head.h"

namespace relay::server {
namespace {

constexpr std::array<std::string_view, 6> kConnectionSpecific = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "Te"};

bool ConnectionSpecific(std::string_view name) {
  for (std::string_view forbidden : kConnectionSpecific) {
    if (http::EqualsIgnoreCase(name, forbidden)) return true;
  }
  return false;
}

// Each CR or LF is replaced one for one, so "a\r\nb" comes out as "a", two blanks, "b".
std::string CleanValue(std::string_view value) {
  std::string out(http::TrimBlanks(value));
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

std::vector<H2Field> BuildH2ReplyHead(const BufferedResponse& response, bool head_request,
                                      const std::string* held_body, std::optional<uint64_t> length,
                                      std::string_view date) {
  const int status = WireStatus(response);
  const bool body_allowed = StatusAllowsBody(status);
  std::vector<H2Field> out;
  // Room for the four fields added here at most: status, date, length and type.
  out.reserve(response.headers().size() + 4);
  out.emplace_back(":status", std::to_string(status));
  bool has_length = false;
  bool has_type = false;
  bool has_date = false;
  for (const auto& field : response.headers()) {
    std::string_view name = field.name;
    if (!http::IsToken(name) || ConnectionSpecific(name)) continue;
    if (http::EqualsIgnoreCase(name, "Content-Length")) {
      // Outside HEAD the handler's own figure is dropped, and the length is worked out after the
      // loop; of repeated lines only the first stays.
      if (!body_allowed || !head_request || has_length) continue;
      has_length = true;
    } else if (http::EqualsIgnoreCase(name, "Content-Type")) {
      if (status == 304) continue;
      has_type = true;
    } else if (http::EqualsIgnoreCase(name, "Date")) {
      has_date = true;
    }
    // HTTP/2 treats a field name with upper-case letters as malformed.
    out.emplace_back(AsciiLower(name), CleanValue(field.value));
  }
  if (!has_date) out.emplace_back("date", std::string(date));
  if (body_allowed && !has_length) {
    // An empty held body gives "content-length: 0" for GET but no length for HEAD, where the
    // handler may simply have written nothing.
    if (held_body != nullptr && (!head_request || !held_body->empty())) {
      out.emplace_back("content-length", std::to_string(held_body->size()));
    } else if (held_body == nullptr && length) {
      out.emplace_back("content-length", std::to_string(*length));
    }
  }
  if (body_allowed && !has_type && held_body != nullptr && !held_body->empty()) {
    out.emplace_back("content-type", std::string(SniffContentType(*held_body)));
  }
  return out;
}

}  // namespace relay::server
