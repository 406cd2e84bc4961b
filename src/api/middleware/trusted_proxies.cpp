/*
 * Answers whether an address lies in one of the configured proxy ranges and, from that, which
 * X-Forwarded-For entry to take as the client. Parse fills the ranges once. The peer check and the
 * header walk both decide through Trusts, so an empty list trusts no address.
 */
#include "api/middleware/trusted_proxies.h"

#include <algorithm>

namespace relay::api::middleware {

Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  out.ranges_.reserve(entries.size());
  for (const std::string& entry : entries) {
    Result<AddressRange> range = AddressRange::Parse(entry);
    if (!range) return range.error();
    out.ranges_.push_back(*range);
  }
  return out;
}

bool TrustedProxies::Trusts(const IpAddress& address) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const AddressRange& range) { return range.Contains(address); });
}

bool TrustedProxies::TrustsPeer(std::string_view remote_addr) const {
  const std::optional<IpAddress> peer = IpAddress::Parse(PeerHost(remote_addr));
  return peer && Trusts(*peer);
}

std::optional<std::string> TrustedProxies::ClientFromForwardedFor(
    const http::Headers& headers) const {
  std::vector<std::string_view> chain;
  for (std::string_view line : headers.Values("X-Forwarded-For")) {
    http::ForEachListElement(line, [&](std::string_view element) { chain.push_back(element); });
  }
  std::optional<std::string> passed;
  // For "a, b, p" with only p trusted, p is passed, b is kept and ends the walk, and a is not
  // looked at: entries left of an untrusted address are only that sender's claim.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::optional<IpAddress> address = IpAddress::Parse(*it);
    if (!address) break;
    passed.emplace(*it);
    if (!Trusts(*address)) break;
  }
  return passed;
}

std::string_view PeerHost(std::string_view remote_addr) {
  if (remote_addr.starts_with('[')) {
    const size_t close = remote_addr.find(']');
    if (close == std::string_view::npos) return {};
    // For "[ip6]:443" the bracket closes at index 4, so three characters from index 1 give "ip6".
    return remote_addr.substr(1, close - 1);
  }
  // A bare IPv6 address has more than one colon; "ip:port" has exactly one.
  const size_t colon = remote_addr.find(':');
  if (colon != std::string_view::npos &&
      remote_addr.find(':', colon + 1) == std::string_view::npos) {
    return remote_addr.substr(0, colon);
  }
  return remote_addr;
}

}  // namespace relay::api::middleware
