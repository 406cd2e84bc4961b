/*
 * Pins which spellings of IP addresses and CIDR ranges parse, the exact error message for the
 * ranges that do not, and the prefix match between a range and an address. The matching table
 * builds both sides from text, so it depends on the two parsers tested before it. An IPv4 address
 * written in its mapped IPv6 form counts as IPv4 in all three tables.
 */
#include "common/address_range.h"

#include <gtest/gtest.h>

#include <string>

namespace relay {
namespace {

TEST(IpAddress, ParsesBareAddressesAndFoldsMappedOnesToIpv4) {
  struct Case {
    const char* text;
    bool ok;
    bool v4;
  } cases[] = {
      {"192.0.2.7", true, true},
      {"::ffff:192.0.2.7", true, true},
      {"::FFFF:c000:207", true, true},
      {"2001:db8::1", true, false},
      {"::", true, false},
      {"::1", true, false},
      {"0.0.0.0", true, true},
      {"192.0.2.07", false, false},
      {"192.0.2", false, false},
      {"fe80::1%eth0", false, false},
      {"[::1]", false, false},
      {"192.0.2.7:80", false, false},
      {" 192.0.2.7", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    const auto got = IpAddress::Parse(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got->v4, c.v4) << c.text;
    }
  }
  EXPECT_FALSE(IpAddress::Parse(std::string_view("10.0.0.1\0", 9)));
}

TEST(AddressRange, ParseErrorsNameTheEntryAndTheFault) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {"10.0.0.0/8", ""},
      {"10.0.0.1", ""},
      {"10.0.0.1/32", ""},
      {"0.0.0.0/0", ""},
      {"2001:db8::/32", ""},
      {"::/0", ""},
      {"::1/128", ""},
      {"::ffff:10.0.0.0/104", ""},
      {"10.0.0.0/33", "\"10.0.0.0/33\" has an invalid prefix length (0 to 32)"},
      {"2001:db8::/129", "\"2001:db8::/129\" has an invalid prefix length (0 to 128)"},
      {"10.0.0.0/08", "\"10.0.0.0/08\" has an invalid prefix length (0 to 32)"},
      {"10.0.0.0/", "\"10.0.0.0/\" has an invalid prefix length (0 to 32)"},
      {"10.0.0.0/+8", "\"10.0.0.0/+8\" has an invalid prefix length (0 to 32)"},
      {"10.0.0.0/8/8", "\"10.0.0.0/8/8\" has an invalid prefix length (0 to 32)"},
      {"10.0.0.1/8", "\"10.0.0.1/8\" has bits set beyond its /8 prefix"},
      {"2001:db8::1/32", "\"2001:db8::1/32\" has bits set beyond its /32 prefix"},
      {"10.0.0", "\"10.0.0\" is not an IP address or a CIDR range (such as 10.0.0.0/8)"},
      {"fe80::1%eth0/64",
       "\"fe80::1%eth0/64\" is not an IP address or a CIDR range (such as 10.0.0.0/8)"},
      {"", "\"\" is not an IP address or a CIDR range (such as 10.0.0.0/8)"},
      {" 10.0.0.0/8", "\" 10.0.0.0/8\" is not an IP address or a CIDR range (such as 10.0.0.0/8)"},
  };
  for (const Case& c : cases) {
    const Result<AddressRange> got = AddressRange::Parse(c.text);
    if (*c.error == '\0') {
      // GoogleTest evaluates the streamed part only when the check fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(AddressRange, MatchesByPrefixWithinOneFamily) {
  struct Case {
    const char* range;
    const char* address;
    bool inside;
  } cases[] = {
      {"10.0.0.0/8", "10.255.3.4", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "10.0.0.1", false},  // an IPv4 peer is no IPv6 address
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8:0:8000::/49", "2001:db8:0:8fff::1", true},
      {"2001:db8:0:8000::/49", "2001:db8:0:7fff::1", false},
      {"::1", "::1", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // a dual-stack socket's IPv4 peer
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
  };
  for (const Case& c : cases) {
    const Result<AddressRange> range = AddressRange::Parse(c.range);
    ASSERT_TRUE(range.ok()) << c.range;
    const auto address = IpAddress::Parse(c.address);
    ASSERT_TRUE(address.has_value()) << c.address;
    EXPECT_EQ(range->Contains(*address), c.inside) << c.range << " " << c.address;
  }
}

}  // namespace
}  // namespace relay
