#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address_range.h"
#include "common/error.h"
#include "http/headers.h"

namespace relay::api::middleware {

// The reverse proxies whose forwarding headers are believed: addresses and CIDR ranges.
class TrustedProxies {
 public:
  // Every entry must parse (AddressRange::Parse); the first that does not is the error.
  static Result<TrustedProxies> Parse(const std::vector<std::string>& entries);

  bool Trusts(const IpAddress& address) const;
  // The peer of a connection as the server writes it ("ip:port", "[ip6]:port") or a bare
  // address; false when it is not an address.
  bool TrustsPeer(std::string_view remote_addr) const;

  // The client by the X-Forwarded-For lines (all of them, in order, as one list): walking from
  // the right, the first address that is not a trusted proxy. When every address is trusted,
  // the left-most one; an element that is not an address ends the walk, and the address passed
  // last (if any) is taken. nullopt when no address is found.
  std::optional<std::string> ClientFromForwardedFor(const http::Headers& headers) const;

 private:
  std::vector<AddressRange> ranges_;
};

// The address part of "ip:port", "[ip6]:port" or a bare address.
std::string_view PeerHost(std::string_view remote_addr);

}  // namespace relay::api::middleware
