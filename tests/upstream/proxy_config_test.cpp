#include "upstream/proxy_config.h"

#include <gtest/gtest.h>

#include <map>

namespace relay::upstream {
namespace {

TEST(ProxyConfig, PicksTheVariableOfTheScheme) {
  ProxyConfig config({"https://secure-proxy:3128", "plain-proxy:8080", ""});
  EXPECT_EQ(config.ProxyFor("https", "example.com", "443"), "https://secure-proxy:3128");
  EXPECT_EQ(config.ProxyFor("http", "example.com", "80"), "http://plain-proxy:8080");
  ProxyConfig none({"", "", ""});
  EXPECT_EQ(none.ProxyFor("https", "example.com", "443"), "");
}

TEST(ProxyConfig, ExceptionsOfNoProxyAndLoopback) {
  ProxyConfig config({"http://proxy:3128", "",
                      " Example.org, .internal ,*.wild.test,10.0.0.0/8,"
                      "192.168.1.5,api.test:8443,[2001:db8::1]"});
  struct Case {
    const char* host;
    const char* port;
    bool direct;
  };
  const Case cases[] = {
      {"localhost", "443", true},       {"127.0.0.1", "443", true},
      {"127.9.9.9", "443", true},       {"::1", "443", true},
      {"example.org", "443", true},     {"EXAMPLE.ORG", "443", true},
      {"www.example.org", "443", true}, {"notexample.org", "443", false},
      {"internal", "443", false},       {"a.internal", "443", true},
      {"wild.test", "443", false},      {"x.wild.test", "443", true},
      {"10.1.2.3", "443", true},        {"11.1.2.3", "443", false},
      {"192.168.1.5", "443", true},     {"192.168.1.6", "443", false},
      {"api.test", "8443", true},       {"api.test", "443", false},
      {"2001:db8::1", "443", true},     {"healthcare.googleapis.com", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config.ProxyFor("https", c.host, c.port).empty(), c.direct)
        << c.host << ":" << c.port;
  }
  ProxyConfig all({"http://proxy:3128", "", "*"});
  EXPECT_EQ(all.ProxyFor("https", "example.com", "443"), "");
}

TEST(ProxyConfig, UpperCaseVariableFirstThenLowerCase) {
  std::map<std::string, std::string> env = {{"HTTPS_PROXY", ""},
                                            {"https_proxy", "http://lower:1"},
                                            {"HTTP_PROXY", "http://upper:2"},
                                            {"http_proxy", "http://lower:2"},
                                            {"no_proxy", "skip.test"}};
  auto get = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  ProxyConfig config = ProxyConfig::FromEnvironment(get);
  EXPECT_EQ(config.ProxyFor("https", "a.test", "443"), "http://lower:1");
  EXPECT_EQ(config.ProxyFor("http", "a.test", "80"), "http://upper:2");
  EXPECT_EQ(config.ProxyFor("https", "skip.test", "443"), "");
}

}  // namespace
}  // namespace relay::upstream
