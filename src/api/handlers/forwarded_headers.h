#pragma once

#include "http/headers.h"

namespace relay::api::handlers {

// The viewer's header lines that go to the store: the first value of every name, without the
// hop-by-hop lines (Connection and every name it lists, Keep-Alive, Proxy-Connection,
// Proxy-Authorization, TE, Trailer, Upgrade, Transfer-Encoding) and without Cookie, which
// carries the site's cookies, other applications' sessions included.
http::Headers ForwardedRequestHeaders(const http::Headers& headers);

// Moves the store's reply lines (one per name) to `out`, each replacing a line of the same name,
// except that Access-Control-* lines are dropped (the service's cross-origin policy is the only
// one), so is X-Request-Id (the service's request ID is the only one), and Vary is merged with the
// Vary already in `out`: one line, each token once.
void CopyStoreReplyHeaders(http::Headers reply, http::Headers& out);

}  // namespace relay::api::handlers
