/*
 * Checks one allowed-origin entry and gives the reason when it does not fit, with a corrected
 * entry where one can be derived. CheckAllowedOrigin goes from tests on the whole text through
 * scheme, host and path to the port, and the first problem found ends it; nullopt means none was
 * found. It and Problem call each other, because a proposed fix must pass the same checks before
 * it is offered.
 */
#include "config/origin_check.h"

#include <algorithm>

#include "common/ascii.h"
#include "config/texts.h"

namespace relay::config {

namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass for
// control characters, hiding the separate ASCII check.
bool IsControlOrSpace(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

bool IsAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), compared in lower case.
bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsControlOrSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsControlOrSpace(s.back())) s.remove_suffix(1);
  return s;
}

// `fix` when it is itself an entry that can match; otherwise nothing to offer.
OriginProblem Problem(std::string_view reason, std::string fix = {}) {
  if (!fix.empty() && CheckAllowedOrigin(fix)) fix.clear();
  return OriginProblem{reason, std::move(fix)};
}

// The port of "host:port" or "[v6]:port": what follows the last ":" outside brackets.
std::optional<std::string_view> PortOf(std::string_view host_port) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // In "[::1]" the last colon lies inside the brackets and starts no port; in "[::1]:8080" it
  // comes after them.
  const size_t bracket = host_port.rfind(']');
  if (bracket != std::string_view::npos && bracket > colon) return std::nullopt;
  return host_port.substr(colon + 1);
}

}  // namespace

std::optional<OriginProblem> CheckAllowedOrigin(std::string_view entry) {
  if (entry.empty()) return Problem(texts::kOriginEmpty);
  if (std::any_of(entry.begin(), entry.end(), IsControlOrSpace)) {
    const std::string_view trimmed = Trimmed(entry);
    const bool inside = std::any_of(trimmed.begin(), trimmed.end(), IsControlOrSpace);
    return Problem(texts::kOriginSpaces, inside ? std::string() : std::string(trimmed));
  }
  if (!std::all_of(entry.begin(), entry.end(), IsAscii)) return Problem(texts::kOriginNotAscii);
  const std::string origin = AsciiLower(entry);
  // These two are complete entries without "://", and "null" would fail the scheme test below, so
  // they are accepted first.
  if (origin == "*" || origin == "null") return std::nullopt;
  const size_t star = origin.find('*');
  if (star != std::string::npos && origin.find('*', star + 1) != std::string::npos) {
    return Problem(texts::kOriginTwoStars);
  }

  // Where scheme://host[:port] has its host, or, in a pattern without "://", what the text
  // after the "*" must end the origin with.
  size_t host_at = 0;
  std::string_view scheme;
  if (const size_t separator = origin.find("://"); separator != std::string::npos) {
    scheme = std::string_view(origin).substr(0, separator);
    const bool scheme_ok = std::all_of(scheme.begin(), scheme.end(),
                                       [](char c) { return IsSchemeChar(c) || c == '*'; });
    if (scheme.empty() || !scheme_ok) return Problem(texts::kOriginNoScheme);
    host_at = separator + 3;
  } else {
    // Only a "*" can stand for the scheme, and only what a scheme is made of may precede it.
    if (star == std::string::npos) return Problem(texts::kOriginNoScheme);
    const std::string_view before = std::string_view(origin).substr(0, star);
    if (!std::all_of(before.begin(), before.end(), IsSchemeChar)) {
      return Problem(texts::kOriginNoScheme);
    }
    // For "*.example.org:8080" the rest is ".example.org:8080", so the path and port checks below
    // apply to patterns too.
    host_at = star + 1;
  }

  const std::string_view rest = std::string_view(origin).substr(host_at);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view host_port = rest.substr(0, end);
  // A "*" may stand for the host as well, so an empty rest is a problem only in an entry without
  // one.
  if (host_port.empty() && star == std::string::npos) return Problem(texts::kOriginNoHost);
  if (end != std::string_view::npos) {
    std::string base(entry.substr(0, host_at + end));
    if (rest[end] != '/') return Problem(texts::kOriginQuery, std::move(base));
    if (end + 1 == rest.size()) return Problem(texts::kOriginTrailingSlash, std::move(base));
    return Problem(texts::kOriginPath, std::move(base));
  }
  if (const size_t at = host_port.rfind('@'); at != std::string_view::npos) {
    return Problem(texts::kOriginUserInfo,
                   std::string(entry.substr(0, host_at)).append(entry.substr(host_at + at + 1)));
  }
  const std::optional<std::string_view> port = PortOf(host_port);
  if (!port || port->find('*') != std::string_view::npos) return std::nullopt;
  if (port->empty() || !std::all_of(port->begin(), port->end(), IsDigit)) {
    return Problem(texts::kOriginBadPort);
  }
  if ((scheme == "https" && *port == "443") || (scheme == "http" && *port == "80")) {
    // Any path has been ruled out by now, so the port ends the entry and can be cut off together
    // with its colon.
    return Problem(texts::kOriginDefaultPort,
                   std::string(entry.substr(0, entry.size() - port->size() - 1)));
  }
  return std::nullopt;
}

}  // namespace relay::config
