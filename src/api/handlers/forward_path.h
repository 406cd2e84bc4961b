#pragma once

#include <string>
#include <string_view>

#include "server/request.h"

namespace relay::api::handlers {

// The part of the request path below "/dicomWeb": the router's "*" capture, or, when that is
// empty, the decoded path without its "/dicomWeb" prefix (so "/dicomWeb/" gives "/").
std::string_view PathBelowPrefix(const server::Request& request);

// True when `path`, with its percent-escapes decoded once, has no "." or ".." segment and no
// "?" or "#": the upstream address then stays below the store's base and its path ends where
// `path` ends.
bool IsConfined(std::string_view path);

// The request target written again in escaped form: the path, then "?" and the raw query when
// the target had a "?".
std::string EscapedTarget(const server::Request& request);

}  // namespace relay::api::handlers
