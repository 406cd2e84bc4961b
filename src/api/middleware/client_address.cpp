#include "api/middleware/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace relay::api::middleware {
namespace {

std::string_view Candidate(const http::Headers& headers) {
  if (std::string_view v = headers.Get("True-Client-IP"); !v.empty()) return v;
  if (std::string_view v = headers.Get("X-Real-IP"); !v.empty()) return v;
  std::string_view forwarded = headers.Get("X-Forwarded-For");
  return forwarded.substr(0, forwarded.find(','));
}

// The same choice from a trusted proxy's headers, X-Forwarded-For read from the right.
std::optional<std::string> TrustedCandidate(const TrustedProxies& trusted,
                                            const http::Headers& headers) {
  for (std::string_view name : {"True-Client-IP", "X-Real-IP"}) {
    std::string_view v = headers.Get(name);
    if (v.empty()) continue;
    if (IsPlainIpAddress(v)) return std::string(v);
    return std::nullopt;
  }
  return trusted.ClientFromForwardedFor(headers);
}

}  // namespace

bool IsPlainIpAddress(std::string_view text) {
  // The longest IPv6 text form, "ffff:...:ffff:255.255.255.255", has 45 characters.
  std::array<char, INET6_ADDRSTRLEN> copy{};
  if (text.empty() || text.size() >= copy.size()) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  std::memcpy(copy.data(), text.data(), text.size());
  std::array<unsigned char, sizeof(in6_addr)> binary{};
  // inet_pton takes no zone suffix and, for IPv4, only the strict dotted-decimal form.
  return inet_pton(AF_INET, copy.data(), binary.data()) == 1 ||
         inet_pton(AF_INET6, copy.data(), binary.data()) == 1;
}

server::Middleware ClientAddress(std::optional<TrustedProxies> trusted) {
  if (trusted) {
    auto proxies = std::make_shared<const TrustedProxies>(std::move(*trusted));
    return [proxies](server::Handler next) -> server::Handler {
      return [proxies, next = std::move(next)](server::ResponseWriter& w, server::Request& r) {
        if (proxies->TrustsPeer(r.remote_addr)) {
          std::optional<std::string> client = TrustedCandidate(*proxies, r.headers);
          if (client) r.remote_addr = std::move(*client);
        }
        return next(w, r);
      };
    };
  }
  return [](server::Handler next) -> server::Handler {
    // Nothing to wait for here: the address is taken before `next` runs, and the awaitable
    // `next` returns is handed back as it is.
    return [next = std::move(next)](server::ResponseWriter& w, server::Request& r) {
      std::string_view candidate = Candidate(r.headers);
      if (IsPlainIpAddress(candidate)) r.remote_addr.assign(candidate);
      return next(w, r);
    };
  };
}

}  // namespace relay::api::middleware
