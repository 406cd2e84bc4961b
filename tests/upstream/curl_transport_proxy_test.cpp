/*
 * Checks which proxy settings the transport obeys and which calls bypass them. A plain-HTTP
 * TlsServer plays the proxy, ScopedEnv points the environment at it, and the tests count the
 * requests that reach it. Host names under .invalid never resolve, so a call to one succeeds only
 * by way of the proxy and fails when it is made directly. The environment has to be set before the
 * client's first request, because later changes do not reach that client.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "support/tls_server.h"
#include "upstream/curl_transport.h"
#include "upstream/startup_get.h"
#include "upstream/test_client.h"

namespace relay::upstream {
namespace {

using relay::testing::RecordedRequest;
using relay::testing::Reply;
using relay::testing::TlsServer;
using relay::testing::TlsServerOptions;
using ::testing::HasSubstr;
using testing::TestClient;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Clears the eight proxy variables before setting the given ones, so settings of the machine
  // that runs the tests have no influence. Only these eight are saved, so values should name no
  // others.
  explicit ScopedEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      const char* old = std::getenv(name);
      // The value is copied because the pointer from getenv may not survive the changes below.
      // nullopt records a variable that was not set, as distinct from one set to an empty value.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left behind empty.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A plain-HTTP server standing in for a proxy: refuses tunnels, answers forwarded requests.
Reply ProxyReply(const RecordedRequest& r) {
  // An https URL reaches a proxy as CONNECT. An http URL is forwarded with the whole URL as its
  // target, which the 200 reply echoes so that a test can tell the call came this way.
  if (r.method == "CONNECT") return Reply::Text(403, "no tunnels here");
  return Reply::Text(200, "via proxy: " + r.target);
}

// The machine's metadata server is reachable only from the machine itself.
TEST(CurlTransportProxy, DirectCallsAndStartupGetsNeverTakeTheProxy) {
  TlsServer proxy(relay::testing::TestCa::Shared(), TlsServerOptions{.tls = false, .cert = {}});
  proxy.SetResponder(ProxyReply);
  // libcurl reads only the lower-case form for http URLs; the transport reads both.
  ScopedEnv env({{"HTTP_PROXY", proxy.Origin()}, {"http_proxy", proxy.Origin()}});
  TestClient client;
  const std::string url = "http://metadata.relay-test.invalid/computeMetadata/v1/";

  // The control: the same URL works through the proxy, so the failures below come from bypassing
  // it and not from a proxy that was never in use.
  CallResult proxied = client.Get(url);
  ASSERT_TRUE(proxied.ok()) << proxied.error().error.message();
  EXPECT_EQ(proxied->body, "via proxy: " + url);

  Request direct;
  direct.url = url;
  direct.direct = true;
  CallResult not_proxied = client.Do(std::move(direct));
  ASSERT_FALSE(not_proxied.ok());
  // The message names the host because the direct call tried to resolve it and could not.
  EXPECT_THAT(not_proxied.error().error.message(), HasSubstr("metadata.relay-test.invalid"));

  // StartupGet takes no part in the proxy settings, without any flag being passed.
  auto startup = StartupGet(url, {}, std::chrono::seconds(20), 1024);
  EXPECT_FALSE(startup.ok());
  // The one request is the first call; neither of the other two reached the proxy.
  EXPECT_EQ(proxy.RequestCount(), 1u);
}

TEST(CurlTransportProxy, HttpsUrlsGoThroughHttpsProxyHttpUrlsThroughHttpProxy) {
  TlsServer proxy(relay::testing::TestCa::Shared(), TlsServerOptions{.tls = false, .cert = {}});
  proxy.SetResponder(ProxyReply);
  // One variable in lower case and one in upper case, so the test covers both spellings.
  ScopedEnv env({{"https_proxy", proxy.Origin()}, {"HTTP_PROXY", proxy.Origin()}});
  TestClient client;

  CallResult tunneled = client.Get("https://store.relay-test.invalid/dicomWeb/studies");
  ASSERT_FALSE(tunneled.ok());
  // The proxy's 403 to the CONNECT must not pass for the reply of the server behind it, so the
  // call fails instead of returning a status.
  EXPECT_EQ(tunneled.error().stage, Stage::kExchange);
  EXPECT_THAT(tunneled.error().error.message(),
              ::testing::StartsWith("Get \"https://store.relay-test.invalid/dicomWeb/studies\": "));
  // Also shows that the refused tunnel is not tried again, and makes the indexing below valid.
  ASSERT_EQ(proxy.RequestCount(), 1u);
  EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
  // A CONNECT target is host and port; 443 comes from the https scheme, as the URL names no port.
  EXPECT_EQ(proxy.Requests()[0].target, "store.relay-test.invalid:443");

  CallResult forwarded = client.Get("http://plain.relay-test.invalid/x?y=1");
  ASSERT_TRUE(forwarded.ok()) << forwarded.error().error.message();
  EXPECT_EQ(forwarded.value().body, "via proxy: http://plain.relay-test.invalid/x?y=1");
}

TEST(CurlTransportProxy, LoopbackAndNoProxyHostsAreReachedDirectly) {
  TlsServer proxy(relay::testing::TestCa::Shared(), TlsServerOptions{.tls = false, .cert = {}});
  proxy.SetResponder(ProxyReply);
  TlsServer direct;
  // NO_PROXY covers just the .invalid hosts. The first two calls below bypass the proxy because
  // they go to loopback, once by address and once by name.
  ScopedEnv env({{"HTTPS_PROXY", proxy.Origin()}, {"NO_PROXY", ".relay-test.invalid"}});
  TestClient client;
  ASSERT_TRUE(client.Get(direct.Url("/loopback")).ok());
  ASSERT_TRUE(client.Get(direct.Url("/by-name", "localhost")).ok());
  CallResult excepted = client.Get("https://store.relay-test.invalid/");
  EXPECT_FALSE(excepted.ok());  // no such host: resolved directly, not sent to the proxy
  EXPECT_EQ(proxy.RequestCount(), 0u);
  EXPECT_EQ(direct.RequestCount(), 2u);
}

TEST(CurlTransportProxy, TheEnvironmentIsReadOnceAtTheFirstRequest) {
  TlsServer proxy(relay::testing::TestCa::Shared(), TlsServerOptions{.tls = false, .cert = {}});
  proxy.SetResponder(ProxyReply);
  // Optional, so that the test can restore the environment while the client is still alive.
  std::optional<ScopedEnv> env;
  env.emplace(std::map<std::string, std::string>{{"HTTP_PROXY", proxy.Origin()}});
  TestClient client;
  ASSERT_TRUE(client.Get("http://first.relay-test.invalid/").ok());
  env.reset();  // gone from the environment, still in use
  ASSERT_TRUE(client.Get("http://second.relay-test.invalid/").ok());
  // The second host cannot resolve, so its success and the count of 2 both show that the proxy was
  // still used.
  EXPECT_EQ(proxy.RequestCount(), 2u);
}

TEST(CurlTransportProxy, CurlsOwnProxyVariablesAreIgnored) {
  TlsServer proxy(relay::testing::TestCa::Shared(), TlsServerOptions{.tls = false, .cert = {}});
  proxy.SetResponder(ProxyReply);
  TlsServer direct;
  // libcurl itself would use these two variables for any scheme, unless it is told otherwise.
  ScopedEnv env({{"ALL_PROXY", proxy.Origin()}, {"all_proxy", proxy.Origin()}});
  TestClient client;
  ASSERT_TRUE(client.Get(direct.Url("/")).ok());
  // This is the call that decides: the one above goes to loopback, which bypasses proxies anyway,
  // while this one would get a 200 if ALL_PROXY were obeyed.
  CallResult unknown = client.Get("http://nowhere.relay-test.invalid/");
  EXPECT_FALSE(unknown.ok());
  EXPECT_EQ(proxy.RequestCount(), 0u);
}

}  // namespace
}  // namespace relay::upstream
