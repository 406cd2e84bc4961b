#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <string_view>
#include <system_error>

#include "common/asio.h"
#include "common/error.h"

namespace relay::server {

// Opens a listening TCP socket for `address`: ":port" listens on every local address, IPv4 and
// IPv6 (one dual-stack socket, or IPv4 alone where IPv6 is unavailable); "ip:port" or
// "[ip6]:port" on that address alone. Port 0 lets the system choose. Errors read like
// "listen tcp :-1: invalid port" or "listen tcp :8080: bind: address already in use".
Result<asio::ip::tcp::acceptor> OpenListener(const asio::any_io_executor& executor,
                                             std::string_view address);

// The operating system's text for an error, starting in lower case ("address already in use").
std::string SystemErrorText(const std::error_code& ec);

}  // namespace relay::server
