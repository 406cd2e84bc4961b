#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "common/asio.h"

namespace relay::server {

// "203.0.113.7:51234" or "[2001:db8::1]:51234"; an IPv4 peer seen through a dual-stack socket
// (::ffff:a.b.c.d) is written as plain IPv4.
std::string FormatRemoteAddress(const asio::ip::tcp::endpoint& endpoint);

// The client a formatted remote address names, without its port ("[2001:db8::1]"): the key the
// per-client connection bound counts by.
std::string ClientOf(std::string_view remote_address);

}  // namespace relay::server
