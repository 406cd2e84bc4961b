#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace relay::upstream {

// Proxy settings as the environment gives them: HTTPS_PROXY for https URLs, HTTP_PROXY for http
// URLs, NO_PROXY for the exceptions (the upper-case name first, then the lower-case one; the
// first non-empty value counts). Loopback addresses and "localhost" never go through a proxy.
class ProxyConfig {
 public:
  struct Values {
    std::string https_proxy;
    std::string http_proxy;
    std::string no_proxy;
  };

  explicit ProxyConfig(Values values);
  // Reads the variables through `getenv` (the process environment when not given).
  static ProxyConfig FromEnvironment(
      const std::function<const char*(const char*)>& getenv = nullptr);

  // The proxy URL for a request, or "" for a direct connection. `hostname` without brackets,
  // `port` the effective port.
  std::string ProxyFor(std::string_view scheme, std::string_view hostname,
                       std::string_view port) const;

 private:
  struct IpMatch {
    std::array<uint8_t, 16> ip;
    std::string port;
  };
  struct CidrMatch {
    std::array<uint8_t, 16> net;
    int prefix_bits;  // of the 16-byte form
  };
  struct DomainMatch {
    std::string suffix;  // starts with "."
    std::string port;
    bool match_host;  // the bare name also matches
  };

  bool Bypass(std::string_view hostname, std::string_view port) const;

  std::string https_proxy_;
  std::string http_proxy_;
  bool bypass_all_ = false;
  std::vector<IpMatch> ip_matches_;
  std::vector<CidrMatch> cidr_matches_;
  std::vector<DomainMatch> domain_matches_;
};

}  // namespace relay::upstream
