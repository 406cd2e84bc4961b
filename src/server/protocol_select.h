#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "common/asio.h"

namespace relay::server {

struct ServerCore;

// Takes an accepted socket to the protocol it will speak: over TLS, the handshake first and then
// HTTP/2 when ALPN agreed on "h2"; on a cleartext port with HTTP/2 enabled, HTTP/2 when the
// first bytes are its connection preface; HTTP/1.1 otherwise. Meanwhile the connection is
// registered with the server as "pending", so that a stop or the server's end closes it too.
void StartAccepted(const std::shared_ptr<ServerCore>& core, asio::ip::tcp::socket socket);

}  // namespace relay::server
