/*
 * Decides whether a request goes through a proxy and through which one. The constructor sorts the
 * comma-separated exceptions into addresses, networks and domain suffixes, or sets one flag for
 * "*". ProxyFor picks the proxy by scheme, lower-cases the host and asks Bypass, which tries those
 * lists in turn. Addresses are compared as 16 bytes throughout, whatever their family. The lists
 * are filled only during construction; lookups just read them.
 */
#include "upstream/proxy_config.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/ascii.h"
#include "http/headers.h"

namespace relay::upstream {
namespace {

// IPv4 addresses are kept in their IPv4-mapped IPv6 form so that both families compare.
std::optional<std::array<uint8_t, 16>> ParseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool IsV4(const std::array<uint8_t, 16>& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const std::array<uint8_t, 16>& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  static constexpr uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.data(), kOne, 16) == 0;
}

bool PrefixEquals(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  int rest = bits % 8;
  // At 128 bits `full` is 16, and this return keeps the code below from reading past the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

// "host:port" or "[v6]:port"; false when there is no port part.
bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  size_t colon = s.find(':');
  // More than one colon without brackets is taken for an IPv6 address with no port, such as "::1".
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

const char* FirstSet(const std::function<const char*(const char*)>& getenv, const char* upper,
                     const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = getenv(name);
    // A variable set to nothing counts as unset, so the lower-case name is still tried. The result
    // is never null, and strings can be built from it directly.
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace

ProxyConfig::ProxyConfig(Values values)
    : https_proxy_(std::move(values.https_proxy)), http_proxy_(std::move(values.http_proxy)) {
  std::string_view list = values.no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Lower-cased because ProxyFor hands Bypass a lower-case host and the comparisons there are
    // exact.
    std::string entry = AsciiLower(http::TrimBlanks(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      bypass_all_ = true;
      // The flag covers every host, so the entries after it need no reading.
      return;
    }
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIp(entry.substr(0, slash));
      std::string bits_text = entry.substr(slash + 1);
      char* end = nullptr;
      long bits = std::strtol(bits_text.c_str(), &end, 10);
      // The end check refuses trailing text as in "/8x". An entry with a slash that is no valid
      // network is dropped, not tried as a name.
      if (net && !bits_text.empty() && *end == '\0') {
        int max_bits = IsV4(*net) && entry.find(':') == std::string::npos ? 32 : 128;
        if (bits >= 0 && bits <= max_bits) {
          int total = static_cast<int>(bits) + (max_bits == 32 ? 96 : 0);
          cidr_matches_.push_back(CidrMatch{*net, total});
        }
      }
      continue;
    }
    std::string host;
    std::string port;
    if (SplitHostPort(entry, host, port)) {
      if (host.empty()) continue;
    } else {
      host = entry;
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
    }
    if (auto ip = ParseIp(host)) {
      // An empty port matches every port.
      ip_matches_.push_back(IpMatch{*ip, port});
      continue;
    }
    std::string_view name = host;
    if (name.starts_with("*.")) name.remove_prefix(1);
    // "example.com" is stored as ".example.com" and also matches the bare name, while
    // ".example.com" and "*.example.com" match only names below it.
    bool match_host = name.front() != '.';
    std::string suffix = match_host ? "." : "";
    suffix.append(name);
    domain_matches_.push_back(DomainMatch{std::move(suffix), port, match_host});
  }
}

ProxyConfig ProxyConfig::FromEnvironment(const std::function<const char*(const char*)>& getenv) {
  std::function<const char*(const char*)> get =
      getenv ? getenv : [](const char* name) -> const char* { return std::getenv(name); };
  // The returned pointers are copied into strings at once, so later changes to the environment do
  // not reach the settings.
  return ProxyConfig(Values{FirstSet(get, "HTTPS_PROXY", "https_proxy"),
                            FirstSet(get, "HTTP_PROXY", "http_proxy"),
                            FirstSet(get, "NO_PROXY", "no_proxy")});
}

bool ProxyConfig::Bypass(std::string_view hostname, std::string_view port) const {
  if (hostname == "localhost") return true;
  auto ip = ParseIp(hostname);
  if (ip && IsLoopback(*ip)) return true;
  if (bypass_all_) return true;
  if (ip) {
    for (const auto& m : ip_matches_) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return true;
    }
    for (const auto& m : cidr_matches_) {
      if (PrefixEquals(m.net, *ip, m.prefix_bits)) return true;
    }
  }
  for (const auto& m : domain_matches_) {
    // The suffix's leading dot keeps "notexample.com" from matching ".example.com", while
    // "a.example.com" does match.
    bool suffix = hostname.size() >= m.suffix.size() &&
                  hostname.substr(hostname.size() - m.suffix.size()) == m.suffix;
    bool bare = m.match_host && hostname == std::string_view(m.suffix).substr(1);
    if ((suffix || bare) && (m.port.empty() || m.port == port)) return true;
  }
  return false;
}

std::string ProxyConfig::ProxyFor(std::string_view scheme, std::string_view hostname,
                                  std::string_view port) const {
  // Any scheme other than lower-case "https" uses the http proxy.
  const std::string& proxy = scheme == "https" ? https_proxy_ : http_proxy_;
  if (proxy.empty()) return {};
  std::string host = AsciiLower(hostname);
  if (Bypass(host, port)) return {};
  // A proxy given as "host:port" is an HTTP proxy.
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

}  // namespace relay::upstream
