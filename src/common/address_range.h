#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace relay {

// An IP address in binary form. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is held as the
// IPv4 address it maps, so that a peer seen through a dual-stack socket matches IPv4 ranges.
struct IpAddress {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first four

  // A bare address: dotted-decimal IPv4 (four fields 0-255, no leading zeros) or IPv6 text
  // without a zone suffix; nullopt for anything else.
  static std::optional<IpAddress> Parse(std::string_view text);
  int bits() const { return v4 ? 32 : 128; }
};

// One address or a CIDR range of addresses, IPv4 or IPv6.
class AddressRange {
 public:
  // "192.0.2.7", "10.0.0.0/8", "2001:db8::1", "2001:db8::/32", "::ffff:10.0.0.0/104". Strict:
  // the prefix length is decimal without sign or leading zeros, at most 32 (IPv4) or 128
  // (IPv6), and the address has no bits set beyond it. Errors name the text and what is wrong.
  static Result<AddressRange> Parse(std::string_view text);

  bool Contains(const IpAddress& address) const;

 private:
  IpAddress base_;
  int prefix_ = 0;
};

}  // namespace relay
