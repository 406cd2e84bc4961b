/*
 * Writes a peer endpoint as text and cuts the client's key back out of it, relying on the port
 * standing after the last colon.
 */
#include "server/remote_address.h"

namespace relay::server {

std::string FormatRemoteAddress(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string out;
  if (address.is_v6()) {
    out.append("[").append(address.to_string()).append("]");
  } else {
    out.append(address.to_string());
  }
  out.append(":").append(std::to_string(endpoint.port()));
  return out;
}

std::string ClientOf(std::string_view remote_address) {
  // Searched from the end because IPv6 addresses hold colons; text without a colon stays whole.
  return std::string(remote_address.substr(0, remote_address.rfind(':')));
}

}  // namespace relay::server
