#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "common/asio.h"

namespace relay::server {

// "203.0.113.7:51234" or "[2001:db8::1]:51234"; an IPv4 peer seen through a dual-stack socket
// (::ffff:a.b.c.d) is written as plain IPv4.
std::string FormatRemoteAddress(const asio::ip::tcp::endpoint& endpoint);

}  // namespace relay::server
