#include "upstream/h2_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <set>
#include <sstream>

#include "upstream/trust_store.h"
#include "support/nginx.h"
#include "support/test_ca.h"

// GCC 12 mistakes Asio's coroutine-frame allocator pair for a mismatch in large frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace relay::upstream {
namespace {

using relay::testing::Nginx;
using relay::testing::NginxOptions;

constexpr const char* kLocations = R"(
    location = /proto { return 200 "$server_protocol $connection"; }
    location = /post { return 200 "$request_method $content_length $http_x_custom"; }
)";

class H2ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Nginx::Available()) << "nginx is required (" << Nginx::kBinary << "): install it";
    nginx_ = std::make_unique<Nginx>(NginxOptions{kLocations, true});
    auto trust = TrustStore::Load(relay::testing::TestCa::Shared().ca_cert());
    ASSERT_TRUE(trust.ok());
    ASSERT_TRUE(trust->InstallInto(tls_.native_handle()));
    std::string url = nginx_->Url("/");
    const size_t colon = url.rfind(':');
    port_ = url.substr(colon + 1, url.find('/', colon) - colon - 1);
  }

  template <typename T>
  T Run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.run();
    io_.restart();
    return future.get();
  }

  asio::io_context io_{1};
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  std::unique_ptr<Nginx> nginx_;
  std::string port_;
};

TEST_F(H2ConnectionTest, ManyExchangesShareOneConnection) {
  auto replies = Run([this]() -> asio::awaitable<std::vector<H2Reply>> {
    auto connected = co_await H2Connection::Connect(io_.get_executor(), tls_, "127.0.0.1", port_);
    std::vector<H2Reply> out;
    std::shared_ptr<H2Connection> connection = connected.connection;
    if (!connection) {
      H2Reply failed;
      failed.error = connected.error;
      out.push_back(std::move(failed));
      co_return out;
    }
    std::string body(70000, 'p');
    H2Request post;
    post.method = "POST";
    post.authority = "127.0.0.1:" + port_;
    post.path = "/post";
    post.headers = {{"X-Custom", "yes"}, {"Connection", "keep-alive"}};
    post.body = &body;
    out.push_back(co_await connection->Exchange(post));
    for (int i = 0; i < 5; ++i) {
      H2Request get;
      get.authority = post.authority;
      get.path = "/proto";
      out.push_back(co_await connection->Exchange(get));
    }
    H2Request missing;
    missing.authority = post.authority;
    missing.path = "/missing";
    out.push_back(co_await connection->Exchange(missing));
    connection->Close();
    co_return out;
  }());
  ASSERT_EQ(replies.size(), 7u) << replies[0].error.message();
  ASSERT_TRUE(replies[0].ok) << replies[0].error.message();
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].body, "POST 70000 yes");
  std::set<std::string> connections;
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(replies[i].ok) << replies[i].error.message();
    std::istringstream body(replies[i].body);
    std::string protocol, connection;
    body >> protocol >> connection;
    EXPECT_EQ(protocol, "HTTP/2.0");
    connections.insert(connection);
  }
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_TRUE(replies[6].ok);
  EXPECT_EQ(replies[6].status, 404);
  EXPECT_EQ(FindHeader(replies[6].headers, "Content-Type"), "text/html");
}

TEST_F(H2ConnectionTest, UntrustedCertificateIsRefused) {
  asio::ssl::context bare{asio::ssl::context::tls_client};
  auto result = Run([&]() -> asio::awaitable<std::string> {
    auto connection = co_await H2Connection::Connect(io_.get_executor(), bare, "127.0.0.1", port_);
    co_return connection.connection ? std::string("connected") : connection.error.message();
  }());
  // Refused for the certificate, not for any failure: "tls: certificate verify failed".
  EXPECT_EQ(result, "tls: certificate verify failed (SSL routines)");
}

}  // namespace
}  // namespace relay::upstream
