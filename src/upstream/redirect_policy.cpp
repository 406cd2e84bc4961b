/*
 * Holds the rules for the request that follows a redirect: its method, body, headers and Referer.
 * The functions keep no state; the caller passes in the URLs to compare. Body forwarding is judged
 * against the first URL, the Referer against the previous one.
 */
#include "upstream/redirect_policy.h"

#include "http/headers.h"

namespace relay::upstream {

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

NextRequest AfterRedirect(int status, std::string_view method) {
  if (status == 307 || status == 308) return {std::string(method), true};
  if (method == "GET" || method == "HEAD") return {std::string(method), false};
  return {"GET", false};
}

bool IsSameOrigin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.Hostname() == b.Hostname() &&
         a.EffectivePort() == b.EffectivePort();
}

bool BodyMayFollow(const ParsedUrl& first, const ParsedUrl& next) {
  return IsSameOrigin(first, next);
}

bool IsSensitiveHeader(std::string_view name) {
  return http::EqualsIgnoreCase(name, "Authorization") ||
         http::EqualsIgnoreCase(name, "Proxy-Authorization") ||
         http::EqualsIgnoreCase(name, "Www-Authenticate") ||
         http::EqualsIgnoreCase(name, "Cookie") || http::EqualsIgnoreCase(name, "Cookie2");
}

http::Headers FollowUpHeaders(const http::Headers& first_request_headers, bool strip_sensitive) {
  if (!strip_sensitive) return first_request_headers;
  http::Headers out;
  out.reserve(first_request_headers.size());
  for (const http::HeaderField& h : first_request_headers) {
    if (!IsSensitiveHeader(h.name)) out.Add(h);
  }
  return out;
}

std::string RefererFor(const ParsedUrl& previous, const ParsedUrl& next, bool caller_has_referer) {
  if (previous.scheme == "https" && next.scheme == "http") return {};
  if (caller_has_referer) return {};
  if (previous.Hostname() != next.Hostname()) return {};
  std::string referer = previous.RefererUrl();
  if (previous.has_query) referer.resize(referer.size() - previous.query.size() - 1);
  return referer;
}

}  // namespace relay::upstream
