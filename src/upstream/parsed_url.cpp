/*
 * Turns URL text into a ParsedUrl, resolves references against a base and writes the parts back
 * out for requests, error texts and Referer headers. ParseUrl peels the text from the outside in:
 * fragment, scheme, query, authority, then path. Its checking helpers return a cause string, empty
 * for success, which ParseError joins to the quoted input. ResolveReference parses the reference
 * with ParseUrl and fills what it leaves out from the base. The writers depend on checks made
 * while parsing, such as the refusal of control bytes.
 */
#include "upstream/parsed_url.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/quote.h"
#include "http/url.h"

namespace relay::upstream {
namespace {

bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsUnreserved(unsigned char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

Error ParseError(std::string_view text, std::string_view cause) {
  std::string message = "parse ";
  message.append(Quote(text)).append(": ").append(cause);
  return Error(std::move(message));
}

// Quotes at most three characters, the length of a whole escape: "%zz/a" is reported as "%zz", and
// a "%4" that ends the text as "%4".
std::string BadEscape(std::string_view rest) {
  return "invalid URL escape " + Quote(rest.substr(0, std::min<size_t>(3, rest.size())));
}

// Checks the escapes of a part; returns the cause, or "" when they are fine.
std::string CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first so that neither digit is read past the end: "%4" has size 2 and
    // fails at i = 0, while "%41" has size 3 and goes on to the digit tests.
    if (i + 2 >= s.size() || http::HexValue(s[i + 1]) < 0 || http::HexValue(s[i + 2]) < 0) {
      return BadEscape(s.substr(i));
    }
    // Steps over the two digits; the loop's own increment steps over the "%".
    i += 2;
  }
  return {};
}

bool IsValidPort(std::string_view colon_port) {
  // No colon means no port. A lone ":" passes as well, since there are no digits after it to fail.
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  return std::all_of(colon_port.begin() + 1, colon_port.end(),
                     [](unsigned char c) { return IsDigit(c); });
}

bool IsHostChar(unsigned char c) {
  if (c >= 0x80 || IsUnreserved(c)) return true;  // non-ASCII: an international name
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// "%" is let through because ParseUrl runs CheckEscapes on the same text afterwards, and "@"
// because the authority is split at its last "@".
bool IsUserinfoChar(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case ':':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
    case '@':
      return true;
    default:
      return false;
  }
}

// Splits "host[:port]" and checks both; returns the cause or "".
std::string ParseHostPort(std::string_view hostport, ParsedUrl& url) {
  std::string_view host = hostport;
  std::string_view colon_port;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    // The brackets stay part of the host; Hostname() takes them off again.
    host = hostport.substr(0, close + 1);
    colon_port = hostport.substr(close + 1);
    for (unsigned char c : host.substr(1, host.size() - 2)) {
      // Hex digits, colons, dots, and a zone after "%25".
      if (!(IsUnreserved(c) || c == ':' || c == '%')) {
        return "invalid character " + Quote(std::string(1, static_cast<char>(c))) + " in host name";
      }
    }
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    // The split is at the last colon, so "a:b:80" gives the host "a:b", which the character check
    // below then refuses for its colon. An IPv6 literal therefore needs brackets.
    host = hostport.substr(0, colon);
    colon_port = hostport.substr(colon);
  }
  if (!IsValidPort(colon_port)) {
    return "invalid port " + Quote(colon_port) + " after host";
  }
  if (host.empty() || host[0] != '[') {
    for (size_t i = 0; i < host.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(host[i]);
      // A percent sign is refused in an unbracketed host even when two hex digits follow, so
      // "a%41b" fails with "%41" as the bad escape.
      if (c == '%') return BadEscape(host.substr(i));
      if (!IsHostChar(c)) {
        return "invalid character " + Quote(host.substr(i, 1)) + " in host name";
      }
    }
  }
  // The URL is written only once both parts have passed. "host:" ends up with an empty port, the
  // same as "host".
  url.host = std::string(host);
  url.port = colon_port.empty() ? std::string() : std::string(colon_port.substr(1));
  return {};
}

// Turns the path as written into its wire form; returns the cause or "".
std::string SetPath(std::string_view raw, ParsedUrl& url) {
  std::optional<std::string> decoded = http::PathUnescape(raw);
  // PathUnescape only tells that it failed; the second scan finds the first broken escape for the
  // message.
  if (!decoded) return CheckEscapes(raw);
  // A path that is already valid keeps its bytes, escapes included. Any other is escaped from its
  // decoded form, so that a "%" that begins an escape is not itself escaped again.
  url.path = http::IsValidEscapedPath(raw) ? std::string(raw) : http::EscapePath(*decoded);
  return {};
}

// Removes "." and ".." segments of an escaped path merged with a reference path.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    // A relative reference replaces what follows the base's last slash: "/a/b" with "c" gives
    // "/a/c". A base without a slash contributes nothing.
    size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view()
                                                       : base.substr(0, slash + 1));
    full.append(ref);
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return {};

  // The result always starts with a slash, and `first` says that the next segment needs no
  // separator. For "/a/../b" the empty segment before the leading slash clears `first`, "a" makes
  // "//a", ".." cuts that back to "/" and "b" makes "//b"; the last step drops the doubled slash,
  // leaving "/b".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string rest = dst.substr(1);
      size_t index = rest.rfind('/');
      dst = "/";
      // No slash left means that the only segment was removed, so the next one again follows the
      // initial slash directly. Going up from the root stays at the root.
      if (index == std::string::npos) {
        first = true;
      } else {
        dst.append(rest, 0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst.append(elem);
      first = false;
    }
  }
  // A path that ends in a dot segment names a directory and keeps a closing slash: "/a/b/.."
  // becomes "/a/", not "/a".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Escapes what may not stand in a request line but leaves the query otherwise as written.
void AppendWireQuery(std::string& out, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : query) {
    // "%" is left alone, so escapes already in the query are not doubled. A byte such as 0xC3 is
    // written as "%C3", its high four bits giving the first digit.
    if (c == ' ' || c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string ParsedUrl::Hostname() const {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return AsciiLower(h);
}

std::string ParsedUrl::EffectivePort() const {
  if (!port.empty()) return port;
  // The comparison is case-sensitive and relies on ParseUrl having put the scheme in lower case.
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return {};
}

namespace {

// Shared by RequestTarget and WireUrl so that both send the same path and query. An empty path
// becomes "/", and a bare "?" is kept because has_query is set even when the query is empty.
void AppendRequestTarget(const ParsedUrl& url, std::string& out) {
  out.append(url.path.empty() ? "/" : url.path);
  if (url.has_query) {
    out.push_back('?');
    AppendWireQuery(out, url.query);
  }
}

}  // namespace

std::string ParsedUrl::RequestTarget() const {
  std::string out;
  out.reserve(path.size() + query.size() + 2);
  AppendRequestTarget(*this, out);
  return out;
}

std::string ParsedUrl::WireUrl() const {
  std::string out;
  out.reserve(scheme.size() + host.size() + path.size() + query.size() + 16);
  out.append(scheme).append("://");
  if (has_userinfo) out.append(userinfo).push_back('@');
  out.append(host);
  if (!port.empty()) out.append(":").append(port);
  AppendRequestTarget(*this, out);
  return out;
}

std::string ParsedUrl::DisplayUrl() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).append(":");
  if (!opaque.empty()) {
    out.append(opaque);
  } else {
    if (has_authority) {
      out.append("//");
      if (has_userinfo) {
        // The first colon ends the user name, so "u:a:b" shows as "u:***".
        size_t colon = userinfo.find(':');
        if (colon == std::string::npos) {
          out.append(userinfo);
        } else {
          out.append(userinfo, 0, colon).append(":***");
        }
        out.push_back('@');
      }
      out.append(host);
      if (!port.empty()) out.append(":").append(port);
    }
    out.append(path);
  }
  if (has_query) out.append("?").append(query);
  if (has_fragment) out.append("#").append(fragment);
  return out;
}

std::string ParsedUrl::RefererUrl() const {
  std::string out = scheme + "://" + host;
  if (!port.empty()) out.append(":").append(port);
  out.append(path.empty() ? "/" : path);
  // The query has to stay the last part written: RefererFor removes it by cutting its length off
  // the end.
  if (has_query) out.append("?").append(query);
  return out;
}

Result<ParsedUrl> ParseUrl(std::string_view text) {
  // The whole text is checked before any splitting, so this also covers the query and fragment,
  // which are stored as written.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return ParseError(text, "invalid control character in URL");
  }
  ParsedUrl url;
  std::string_view rest = text;

  // The fragment goes first because a "?", ":" or "/" behind the "#" has no meaning for the other
  // parts.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    url.has_fragment = true;
    rest = rest.substr(0, hash);
    if (std::string cause = CheckEscapes(url.fragment); !cause.empty()) {
      return ParseError(text, cause);
    }
  }

  // A scheme is letters, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with one of these, so "1a:b" has none and reaches the colon check
      // further down.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      url.scheme = AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Also ends the loop after a scheme was taken: `rest` has been shortened by then and `i` no
    // longer fits it.
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    url.has_query = true;
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // With a scheme but no slash, as in "mailto:x", the remainder is kept unparsed and there is
    // neither host nor path.
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    size_t colon = rest.find(':');
    // Without any slash the find gives npos, the largest value, so "1a:b" is refused. "./1a:b"
    // passes because its slash comes before the colon.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return ParseError(text, "first path segment in URL cannot contain colon");
    }
  }

  // "//host/x" names a host even without a scheme. "///x" alone is a plain path, but after a
  // scheme it is an empty host followed by "/x".
  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    url.has_authority = true;
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The npos case is handled apart because substr would throw on it.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!std::all_of(userinfo.begin(), userinfo.end(),
                       [](unsigned char c) { return IsUserinfoChar(c); })) {
        return ParseError(text, "invalid userinfo");
      }
      if (std::string cause = CheckEscapes(userinfo); !cause.empty()) {
        return ParseError(text, cause);
      }
      url.userinfo = std::string(userinfo);
      url.has_userinfo = true;
      authority = authority.substr(at + 1);
    }
    if (std::string cause = ParseHostPort(authority, url); !cause.empty()) {
      return ParseError(text, cause);
    }
  }

  if (std::string cause = SetPath(rest, url); !cause.empty()) return ParseError(text, cause);
  return url;
}

Result<ParsedUrl> ResolveReference(const ParsedUrl& base, std::string_view reference) {
  Result<ParsedUrl> parsed = ParseUrl(reference);
  if (!parsed) return parsed.error();
  ParsedUrl ref = std::move(parsed.value());
  // `url` is filled in from the base while `ref` stays as parsed, so the tests below still ask
  // what the reference itself named.
  ParsedUrl url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || ref.has_authority) {
    url.path = ResolvePath(ref.path, "");
    return url;
  }
  if (!ref.opaque.empty()) return url;
  // An empty reference or a bare "#x" stays on the base's query, and only the empty one takes the
  // base's fragment too. "?q=1" keeps the base path but replaces the query.
  if (ref.path.empty() && !ref.has_query) {
    url.query = base.query;
    url.has_query = base.has_query;
    if (!ref.has_fragment) {
      url.fragment = base.fragment;
      url.has_fragment = base.has_fragment;
    }
  }
  url.has_authority = base.has_authority;
  url.host = base.host;
  url.port = base.port;
  url.userinfo = base.userinfo;
  url.has_userinfo = base.has_userinfo;
  url.path = ResolvePath(base.path, ref.path);
  return url;
}

}  // namespace relay::upstream
