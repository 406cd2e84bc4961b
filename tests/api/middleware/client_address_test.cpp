/*
 * Checks which address a handler sees as the client's once the middleware has looked at the proxy
 * headers. There are two modes: with no proxy list, the headers count from any peer; with a list,
 * they count only when the peer is in it, and X-Forwarded-For is then read from the right instead
 * of the left. Both helpers wrap the middleware around a handler that records remote_addr. When no
 * header yields an address, the peer text stays as it was, port included.
 */
#include "api/middleware/client_address.h"

#include <gtest/gtest.h>

#include "server/run_handler.h"

namespace relay::api::middleware {
namespace {

using server::testing::MakeRequest;

// The client address the handler sees for the given header lines.
std::string AddressSeen(server::testing::HeaderLines headers) {
  std::string seen;
  // The inner handler writes to seen by reference, so the request has to be served before seen is
  // returned.
  server::Handler handler = ClientAddress()(
      [&seen](server::ResponseWriter&, server::Request& r) -> asio::awaitable<void> {
        seen = r.remote_addr;
        co_return;
      });
  server::Request r = MakeRequest("GET", "/", headers);
  server::testing::Serve(handler, r);
  return seen;
}

TEST(ClientAddress, TakesTheFirstUsableProxyHeader) {
  // The remote address a request from MakeRequest carries; rows that expect it show the middleware
  // left it alone.
  const std::string peer = "192.0.2.10:54321";
  struct Case {
    const char* why;
    server::testing::HeaderLines headers;
    std::string expected;
  };
  const Case cases[] = {
      {"no proxy headers", {}, peer},
      {"forwarded list", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "203.0.113.7"},
      {"forwarded single", {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {"real ip over forwarded",
       {{"X-Forwarded-For", "203.0.113.7"}, {"X-Real-IP", "198.51.100.2"}},
       "198.51.100.2"},
      {"true client ip first",
       {{"X-Real-IP", "198.51.100.2"}, {"True-Client-IP", "2001:db8::1"}},
       "2001:db8::1"},
      {"names ignore case", {{"x-real-ip", "198.51.100.2"}}, "198.51.100.2"},
      {"first value counts",
       {{"X-Real-IP", "198.51.100.2"}, {"X-Real-IP", "198.51.100.3"}},
       "198.51.100.2"},
      {"empty value passes on",
       {{"True-Client-IP", ""}, {"X-Forwarded-For", "203.0.113.7"}},
       "203.0.113.7"},
      {"invalid real ip stops the choice",
       {{"X-Real-IP", "unknown"}, {"X-Forwarded-For", "203.0.113.7"}},
       peer},
      {"zone suffix", {{"True-Client-IP", "fe80::1%eth0"}}, peer},
      {"leading zero", {{"X-Real-IP", "203.0.113.07"}}, peer},
      {"field over 255", {{"X-Real-IP", "256.0.0.1"}}, peer},
      {"with port", {{"X-Real-IP", "203.0.113.7:80"}}, peer},
      {"bracketed", {{"X-Real-IP", "[2001:db8::1]"}}, peer},
      {"not trimmed", {{"X-Forwarded-For", "203.0.113.7 ,10.0.0.1"}}, peer},
      {"blank after comma is the second entry", {{"X-Forwarded-For", ",203.0.113.7"}}, peer},
      {"mapped ipv4", {{"X-Real-IP", "::ffff:203.0.113.7"}}, "::ffff:203.0.113.7"},
      {"upper-case ipv6 kept as sent", {{"X-Real-IP", "2001:DB8::A"}}, "2001:DB8::A"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressSeen(c.headers), c.expected) << c.why;
}

// The last accepted form ends an IPv6 address with a dotted IPv4 part, which stands for the final
// two groups.
TEST(IsPlainIpAddress, AcceptsOnlyBareAddresses) {
  for (const char* ok :
       {"0.0.0.0", "255.255.255.255", "::", "::1", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4"}) {
    EXPECT_TRUE(IsPlainIpAddress(ok)) << ok;
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "::1%lo",
                          "1::2::3", "12345::", "localhost", "1.2.3.0x4"}) {
    EXPECT_FALSE(IsPlainIpAddress(bad)) << bad;
  }
  // Length 8 takes in the NUL after the seven characters, which must not be ignored as a string
  // end.
  EXPECT_FALSE(IsPlainIpAddress(std::string_view("1.2.3.4\0", 8)));
  // Far longer than any textual address, so this covers input that would not fit a fixed-size
  // address buffer.
  EXPECT_FALSE(IsPlainIpAddress(std::string(100, '1')));
}

// The client address the handler sees when the proxies in `trusted` are believed.
std::string AddressSeenThrough(const std::vector<std::string>& trusted, std::string_view peer,
                               server::testing::HeaderLines headers) {
  auto proxies = TrustedProxies::Parse(trusted);
  EXPECT_TRUE(proxies.ok());
  std::string seen;
  server::Handler handler = ClientAddress(std::move(proxies).value())(
      [&seen](server::ResponseWriter&, server::Request& r) -> asio::awaitable<void> {
        seen = r.remote_addr;
        co_return;
      });
  server::Request r = MakeRequest("GET", "/", headers);
  // Replaces the default peer from MakeRequest before the middleware compares it with the trusted
  // list.
  r.remote_addr = peer;
  server::testing::Serve(handler, r);
  return seen;
}

TEST(ClientAddress, TrustedProxiesDecideWhoseHeadersCount) {
  // An entry without a length matches that single address. The /48 covers 2001:db8:1::5 and
  // 2001:db8:1:2::1 but not 2001:db8:2::5.
  const std::vector<std::string> proxies = {"10.0.0.0/8", "192.0.2.7", "2001:db8:1::/48"};
  struct Case {
    const char* why;
    // An empty list is not the same as giving ClientAddress no list: it trusts nobody, so headers
    // never count.
    std::vector<std::string> trusted;
    std::string peer;
    server::testing::HeaderLines headers;
    std::string expected;
  };
  const Case cases[] = {
      {"untrusted peer: headers ignored",
       proxies,
       "203.0.113.50:4000",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Real-IP", "198.51.100.2"}},
       "203.0.113.50:4000"},
      {"empty list trusts none",
       {},
       "10.0.0.1:4000",
       {{"X-Real-IP", "198.51.100.2"}},
       "10.0.0.1:4000"},
      {"trusted peer: real ip",
       proxies,
       "10.1.2.3:4000",
       {{"X-Real-IP", "198.51.100.2"}},
       "198.51.100.2"},
      {"trusted peer: true client ip first",
       proxies,
       "192.0.2.7:4000",
       {{"X-Real-IP", "198.51.100.2"}, {"True-Client-IP", "198.51.100.3"}},
       "198.51.100.3"},
      {"trusted peer: bad real ip keeps the peer",
       proxies,
       "10.1.2.3:4000",
       {{"X-Real-IP", "unknown"}, {"X-Forwarded-For", "198.51.100.1"}},
       "10.1.2.3:4000"},
      {"one hop", proxies, "10.1.2.3:4000", {{"X-Forwarded-For", "198.51.100.1"}}, "198.51.100.1"},
      {"forged entries left of the client",
       proxies,
       "10.1.2.3:4000",
       {{"X-Forwarded-For", "1.1.1.1, 198.51.100.1, 10.9.9.9"}},
       "198.51.100.1"},
      {"right-most untrusted, not the first",
       proxies,
       "10.1.2.3:4000",
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.8, 192.0.2.7"}},
       "203.0.113.8"},
      {"every hop trusted: the left-most",
       proxies,
       "10.1.2.3:4000",
       {{"X-Forwarded-For", "10.5.5.5, 192.0.2.7"}},
       "10.5.5.5"},
      {"lines joined in order",
       proxies,
       "10.1.2.3:4000",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.8, 10.0.0.2"}},
       "203.0.113.8"},
      {"garbage stops the walk at the last address passed",
       proxies,
       "10.1.2.3:4000",
       {{"X-Forwarded-For", "198.51.100.1, unknown, 10.0.0.2"}},
       "10.0.0.2"},
      {"garbage right-most keeps the peer",
       proxies,
       "10.1.2.3:4000",
       {{"X-Forwarded-For", "198.51.100.1, nope"}},
       "10.1.2.3:4000"},
      {"blanks and empty elements",
       proxies,
       "10.1.2.3:4000",
       {{"X-Forwarded-For", " 198.51.100.1 ,, 10.0.0.2 "}},
       "198.51.100.1"},
      {"ipv6 peer and chain",
       proxies,
       "[2001:db8:1::5]:4000",
       {{"X-Forwarded-For", "2001:db8:ffff::9, 2001:db8:1:2::1"}},
       "2001:db8:ffff::9"},
      {"ipv6 peer outside the range",
       proxies,
       "[2001:db8:2::5]:4000",
       {{"X-Forwarded-For", "198.51.100.1"}},
       "[2001:db8:2::5]:4000"},
      {"mapped ipv4 in the chain",
       proxies,
       "10.1.2.3:4000",
       {{"X-Forwarded-For", "198.51.100.1, ::ffff:10.0.0.9"}},
       "198.51.100.1"},
      {"mapped ipv6 peer text",
       {"::ffff:10.0.0.0/104"},
       "10.1.2.3:4000",
       {{"X-Real-IP", "198.51.100.2"}},
       "198.51.100.2"},
      {"peer that is not an address", proxies, "@unix", {{"X-Real-IP", "198.51.100.2"}}, "@unix"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressSeenThrough(c.trusted, c.peer, c.headers), c.expected) << c.why;
  }
}

TEST(PeerHost, TakesTheAddressPart) {
  EXPECT_EQ(PeerHost("192.0.2.1:80"), "192.0.2.1");
  EXPECT_EQ(PeerHost("[2001:db8::1]:80"), "2001:db8::1");
  // Several colons without brackets mean a bare IPv6 address, so the last group is not cut off as
  // a port.
  EXPECT_EQ(PeerHost("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(PeerHost("192.0.2.1"), "192.0.2.1");
  // An unclosed bracket gives an empty host, which is no address.
  EXPECT_EQ(PeerHost("[2001:db8::1"), "");
}

}  // namespace
}  // namespace relay::api::middleware
