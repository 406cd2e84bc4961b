#pragma once

#include <string>

#include "common/asio.h"
#include "common/error.h"

namespace relay::server {

// A request body handed over in pieces as it arrives, for a body too large to hold. The
// connection reads from the viewer only while a Next is pending, so a consumer that stops
// pulling stops the viewer (back-pressure): at most one piece (about 256 KiB) and the
// connection's read buffer are held. Each read waits at most the read time-out. The source
// belongs to the request: it is valid until the handler returns, and no Next may still be
// pending then (a consumer running beside the handler must be awaited first). One Next at a
// time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece: bytes (never empty), or an empty string once the body has ended. Fails when
  // the body cannot be read: over the server's bound (Error::Code::kBodyTooLarge), malformed
  // chunked coding, the viewer gone ("unexpected EOF", which also cancels the request) or silent
  // past the read time-out (Error::Code::kTimeout). After the end or an error, every later call
  // answers the same. A "100 Continue" owed to the viewer goes out on the first call.
  virtual asio::awaitable<Result<std::string>> Next() = 0;
  // Gives up on the rest of the body (its consumer is gone: the store answered early, or the
  // call failed): a pending Next ends at once with an error, as does every later one, and the
  // connection closes after the reply. Nothing happens once the body has ended.
  virtual void Stop() = 0;
};

}  // namespace relay::server
