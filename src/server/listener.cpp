/*
 * Turns an address text into a listening TCP socket. The text is split into host and port, the
 * host is parsed as a literal IP address without a name lookup, and one helper then opens,
 * configures, binds and listens. It records the step it is in, which serves both the error text
 * and the decision to fall back from IPv6 to IPv4.
 */
#include "server/listener.h"

#include <sys/socket.h>

#include <optional>
#include <string>

#include "server/texts.h"

namespace relay::server {
namespace {

using asio::ip::tcp;

// An empty port becomes 0. Five digits reach at most 99999, which fits the 32-bit value, so the
// range test can wait until the end: 65535 passes, 70000 does not, and "-1" fails on its sign.
std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return 0;
  if (text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

Error ListenError(std::string_view address, std::string_view step, const std::error_code& ec) {
  std::string text(texts::kListenPrefix);
  text.append(address).append(": ");
  if (!step.empty()) text.append(step).append(": ");
  text.append(SystemErrorText(ec));
  return Error(std::move(text));
}

}  // namespace

std::string SystemErrorText(const std::error_code& ec) {
  std::string text = ec.message();
  // A capital followed by another capital is taken for an abbreviation and kept: "Address in use"
  // becomes "address in use", while "IO error" stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Result<tcp::acceptor> OpenListener(const asio::any_io_executor& executor,
                                   std::string_view address) {
  // The last colon separates the port, so the colons inside "[::1]:80" stay with the host.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(std::string(texts::kListenPrefix) + std::string(address) + ": address " +
                 std::string(address) + std::string(texts::kMissingPort));
  }
  std::string_view host = address.substr(0, colon);
  std::optional<uint16_t> port = ParsePort(address.substr(colon + 1));
  if (!port) {
    return Error(std::string(texts::kListenPrefix) + std::string(address) +
                 std::string(texts::kInvalidPort));
  }

  std::optional<asio::ip::address> bind_address;
  if (!host.empty()) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code parse_ec;
    auto parsed = asio::ip::make_address(host, parse_ec);
    if (parse_ec) {
      return Error(std::string(texts::kListenPrefix) + std::string(address) + ": lookup " +
                   std::string(host) + std::string(texts::kNotAnIpAddress));
    }
    bind_address = parsed;
  }

  // Opens and binds one socket; `step` names the call that failed.
  auto bind = [&](const tcp::endpoint& endpoint, bool dual_stack, std::string_view& step,
                  boost::system::error_code& ec) -> tcp::acceptor {
    // The acceptor comes back on failure too, so callers must look at ec before using it. Both
    // options are set before the bind, as they have to be in place when the address is claimed.
    tcp::acceptor acceptor(executor);
    step = "socket";
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return acceptor;
    step = "setsockopt";
    if (dual_stack) {
      // One socket for both families; IPv4 peers arrive as IPv4-mapped IPv6 addresses.
      acceptor.set_option(asio::ip::v6_only(false), ec);
      if (ec) return acceptor;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return acceptor;
    step = "bind";
    acceptor.bind(endpoint, ec);
    if (ec) return acceptor;
    step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return acceptor;
  };

  std::string_view step;
  boost::system::error_code ec;
  if (bind_address) {
    // An explicit address is bound without touching the v6_only option; only the listener for
    // every address asks for both families.
    tcp::acceptor acceptor = bind(tcp::endpoint(*bind_address, *port), false, step, ec);
    if (ec) return ListenError(address, step, ec);
    return acceptor;
  }
  tcp::acceptor acceptor = bind(tcp::endpoint(tcp::v6(), *port), true, step, ec);
  if (!ec) return acceptor;
  // Hosts without IPv6 fail before or at the bind; real conflicts (port taken, no permission)
  // are reported as they are.
  bool no_ipv6 = step != "bind" && step != "listen";
  // A failure at "socket" or "setsockopt" leads to the IPv4 attempt, as does a bind refused
  // because the address is not available. A bind refused because the port is in use is returned at
  // once, since IPv4 alone would hide the conflict.
  no_ipv6 = no_ipv6 || ec == boost::system::errc::address_not_available ||
            ec == asio::error::address_family_not_supported;
  if (!no_ipv6) return ListenError(address, step, ec);
  ec.clear();
  acceptor = bind(tcp::endpoint(tcp::v4(), *port), false, step, ec);
  if (ec) return ListenError(address, step, ec);
  return acceptor;
}

}  // namespace relay::server
