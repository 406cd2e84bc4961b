/*
 * Checks the text form of a peer's endpoint: address, colon, port, with IPv6 put in brackets so
 * that the port's colon stands apart.
 */
#include "server/remote_address.h"

#include <gtest/gtest.h>

namespace relay::server {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

TEST(FormatRemoteAddress, BracketsIpv6AndUnmapsIpv4) {
  EXPECT_EQ(FormatRemoteAddress(tcp::endpoint(make_address("203.0.113.7"), 51234)),
            "203.0.113.7:51234");
  EXPECT_EQ(FormatRemoteAddress(tcp::endpoint(make_address("2001:db8::1"), 443)),
            "[2001:db8::1]:443");
  // An IPv4-mapped IPv6 address prints as plain IPv4, without brackets.
  EXPECT_EQ(FormatRemoteAddress(tcp::endpoint(make_address("::ffff:127.0.0.1"), 8)), "127.0.0.1:8");
  EXPECT_EQ(FormatRemoteAddress(tcp::endpoint(make_address("::1"), 1)), "[::1]:1");
}

}  // namespace
}  // namespace relay::server
