#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace relay::upstream {

// An absolute or relative URL split into its parts, the path already in the form it takes on
// the wire. Parsing is lenient where a browser would be (characters that may not stand in a path
// are percent-encoded) and strict about what cannot be sent (control bytes, broken escapes).
struct ParsedUrl {
  std::string scheme;    // lower case; empty when the text names none
  std::string userinfo;  // as written, without the "@"
  bool has_userinfo = false;
  std::string host;   // as written, IPv6 literals in brackets, without the port
  std::string port;   // digits or empty
  std::string path;   // escaped; may be empty
  std::string query;  // as written
  bool has_query = false;
  std::string fragment;  // as written; never sent
  bool has_fragment = false;
  std::string opaque;  // "scheme:opaque" URLs without "//"
  bool has_authority = false;

  // The host name without brackets, in lower case.
  std::string Hostname() const;
  // The port, or the scheme's default ("443", "80"), or "".
  std::string EffectivePort() const;
  // What is handed to the connection layer: no fragment, nothing that cannot stand in a request
  // line (blanks and non-ASCII bytes in the query are escaped).
  std::string WireUrl() const;
  // The path and query of WireUrl(), as an HTTP/2 request's ":path".
  std::string RequestTarget() const;
  // For error texts: the password hidden, the fragment kept.
  std::string DisplayUrl() const;
  // For a Referer header: no user information, no fragment.
  std::string RefererUrl() const;
};

// Parses URL text. Errors read `parse "<text>": <cause>`.
Result<ParsedUrl> ParseUrl(std::string_view text);

// Resolves `reference` (such as a Location header) against `base`, removing dot segments from the
// resulting path. Errors are those of ParseUrl for `reference`.
Result<ParsedUrl> ResolveReference(const ParsedUrl& base, std::string_view reference);

}  // namespace relay::upstream
