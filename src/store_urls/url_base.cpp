/*
 * Parses an http or https URL into a normalised base and tells whether another URL begins with it,
 * so that the shared beginning can be swapped for a new one. Parse lowers the case of scheme and
 * host and drops a default port; MatchPrefix puts the other URL's authority through the same
 * ParseAuthority, so the two compare as plain strings. The length it returns counts bytes of the
 * URL as written, which is what Rewrite cuts off.
 */
#include "store_urls/url_base.h"

#include "common/ascii.h"

namespace relay::store_urls {
namespace {

struct Authority {
  std::string host;  // lower case
  std::string port;  // normalised: no leading zeros, empty for the default
};

// Callers pass a scheme already known to be lower-case http or https, so anything but https means
// http.
std::string_view DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// True for an empty string too, so "host:" with nothing after the colon parses as a host without a
// port.
bool IsDigits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// host[:port] or [v6]:port, as written between "//" and the path; nullopt when it cannot be one.
std::optional<Authority> ParseAuthority(std::string_view text, std::string_view scheme) {
  // User information before the host is refused outright, so such a URL neither makes a base nor
  // matches one.
  if (text.empty() || text.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = text;
  std::string_view port;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, so the colons inside them are not taken for the one
    // before a port.
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || !IsDigits(port)) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  Authority a{AsciiLower(host), std::string(port)};
  // Under https, "PACS:0443" has become host "pacs" and port "443" by now; clearing the port makes
  // it equal to a URL that gives none.
  if (a.port == DefaultPort(scheme)) a.port.clear();
  return a;
}

bool IsHttpScheme(std::string_view lower) { return lower == "http" || lower == "https"; }

}  // namespace

std::optional<UrlBase> UrlBase::Parse(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlBase base;
  base.scheme_ = AsciiLower(url.substr(0, sep));
  if (!IsHttpScheme(base.scheme_)) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::optional<Authority> a = ParseAuthority(rest.substr(0, end), base.scheme_);
  if (!a) return std::nullopt;
  base.host_ = std::move(a->host);
  base.port_ = std::move(a->port);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  while (path.ends_with('/')) path.remove_suffix(1);
  base.path_ = std::string(path);
  // Finds the run for literal_run(). In "/dicom-web/studies" the runs are "dicom-web" (9 bytes at
  // 1) and "studies" (7 bytes at 11), so 1 and 9 are kept; of equal runs the first wins.
  for (size_t i = 0; i < path.size();) {
    const auto literal = [&](size_t at) {
      return at < path.size() && path[at] != '/' && path[at] != '"' && path[at] != '\\' &&
             static_cast<unsigned char>(path[at]) >= 0x20;
    };
    size_t end = i;
    while (literal(end)) ++end;
    if (end - i > base.literal_size_) {
      base.literal_at_ = i;
      base.literal_size_ = end - i;
    }
    i = end + 1;
  }
  base.origin_ = base.scheme_ + "://" + base.host_;
  if (!base.port_.empty()) base.origin_.append(":").append(base.port_);
  return base;
}

namespace {

// Whether `text` equals `lower` (already lower case) with ASCII letters in any case.
bool EqualsLowerIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (AsciiLower(text[i]) != lower[i]) return false;
  }
  return true;
}

// Where the authority after "scheme://" at `start` ends: the first "/", "?" or "#", or the end.
size_t AuthorityEnd(std::string_view url, size_t start) {
  for (size_t i = start; i < url.size(); ++i) {
    if (url[i] == '/' || url[i] == '?' || url[i] == '#') return i;
  }
  return url.size();
}

// Keeps a base path of "/dw" from matching "/dwx", where the bytes agree but the path segment goes
// on.
bool EndsBase(std::string_view url, size_t matched) {
  if (matched >= url.size()) return true;
  const char next = url[matched];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace

std::optional<size_t> UrlBase::MatchPrefix(std::string_view url) const {
  // The usual form first: the base's own origin, in any letter case, then its path.
  if (url.size() >= origin_.size() + path_.size() &&
      (url.substr(0, origin_.size()) == origin_ ||
       EqualsLowerIgnoringCase(url.substr(0, origin_.size()), origin_)) &&
      AuthorityEnd(url, origin_.size()) == origin_.size() &&
      url.substr(origin_.size(), path_.size()) == path_ &&
      EndsBase(url, origin_.size() + path_.size())) {
    return origin_.size() + path_.size();
  }
  const size_t sep = url.find("://");
  // npos differs from the scheme's length as well, so a URL without "://" is refused before the
  // loop indexes it.
  if (sep != scheme_.size()) return std::nullopt;
  for (size_t i = 0; i < sep; ++i) {
    if (AsciiLower(url[i]) != scheme_[i]) return std::nullopt;
  }
  const size_t start = sep + 3;
  const size_t end = AuthorityEnd(url, start);
  std::optional<Authority> a = ParseAuthority(url.substr(start, end - start), scheme_);
  if (!a || a->host != host_ || a->port != port_) return std::nullopt;
  const std::string_view rest = url.substr(end);
  if (!rest.starts_with(path_)) return std::nullopt;
  const size_t matched = end + path_.size();
  if (!EndsBase(url, matched)) return std::nullopt;
  return matched;
}

std::optional<std::string> UrlRewriter::Rewrite(std::string_view url) const {
  const std::optional<size_t> n = MatchPrefix(url);
  if (!n) return std::nullopt;
  std::string out;
  out.reserve(to_.size() + url.size() - *n);
  out.append(to_).append(url.substr(*n));
  return out;
}

}  // namespace relay::store_urls
