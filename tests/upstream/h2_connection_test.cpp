#include "upstream/h2_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <set>
#include <sstream>

#include "support/nginx.h"
#include "support/test_ca.h"
#include "upstream/call_context.h"
#include "upstream/parsed_url.h"
#include "upstream/trust_store.h"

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

  // Takes the coroutine's callable, not its awaitable: co_spawn keeps the callable (and so what
  // the lambda captured) alive until the coroutine ends.
  template <typename F>
  auto Run(F task) {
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
  // coroutine-lambda-ok: Run hands the callable itself to co_spawn, which keeps it alive.
  auto replies = Run([this]() -> asio::awaitable<std::vector<HopResult>> {
    auto connected = co_await H2Connection::Connect(io_.get_executor(), tls_, "127.0.0.1", port_);
    std::vector<HopResult> out;
    if (!connected.ok()) {
      out.push_back(HopFailure{connected.error().error});
      co_return out;
    }
    std::shared_ptr<H2Connection> connection = connected.value();
    const ParsedUrl post_url = ParseUrl("https://127.0.0.1:" + port_ + "/post").value();
    const ParsedUrl proto_url = ParseUrl("https://127.0.0.1:" + port_ + "/proto").value();
    const ParsedUrl missing_url = ParseUrl("https://127.0.0.1:" + port_ + "/missing").value();
    const http::Headers post_headers = {{"X-Custom", "yes"}, {"Connection", "keep-alive"}};
    const http::Headers none;
    std::string body(70000, 'p');
    auto hop = [](std::string method, const ParsedUrl& url, const http::Headers& headers) {
      Hop h;
      h.method = std::move(method);
      h.url = &url;
      h.headers = &headers;
      h.max_body_bytes = 1 << 20;
      return h;
    };
    Hop post = hop("POST", post_url, post_headers);
    post.body = &body;
    out.push_back(co_await connection->Exchange(post));
    for (int i = 0; i < 5; ++i) {
      out.push_back(co_await connection->Exchange(hop("GET", proto_url, none)));
    }
    out.push_back(co_await connection->Exchange(hop("GET", missing_url, none)));
    connection->Close();
    co_return out;
  });
  ASSERT_EQ(replies.size(), 7u) << replies[0].error().error.message();
  ASSERT_TRUE(replies[0].ok()) << replies[0].error().error.message();
  EXPECT_EQ(replies[0].value().status, 200);
  EXPECT_EQ(replies[0].value().body, "POST 70000 yes");
  std::set<std::string> connections;
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(replies[i].ok()) << replies[i].error().error.message();
    std::istringstream body(replies[i].value().body);
    std::string protocol, connection;
    body >> protocol >> connection;
    EXPECT_EQ(protocol, "HTTP/2.0");
    connections.insert(connection);
  }
  EXPECT_EQ(connections.size(), 1u);
  ASSERT_TRUE(replies[6].ok());
  EXPECT_EQ(replies[6].value().status, 404);
  EXPECT_EQ(replies[6].value().headers.Get("Content-Type"), "text/html");
}

// A call cancelled while no stream of it ran (between a refused stream and its retry, say) opens
// no new stream: the retry ends at once with the call's cancellation.
TEST_F(H2ConnectionTest, CancelledCallOpensNoStream) {
  asio::cancellation_signal signal;
  // coroutine-lambda-ok: Run hands the callable itself to co_spawn, which keeps it alive.
  auto results = Run([&]() -> asio::awaitable<std::vector<HopResult>> {
    std::vector<HopResult> out;
    auto connected = co_await H2Connection::Connect(io_.get_executor(), tls_, "127.0.0.1", port_);
    if (!connected.ok()) {
      out.push_back(HopFailure{connected.error().error});
      co_return out;
    }
    const ParsedUrl url = ParseUrl("https://127.0.0.1:" + port_ + "/proto").value();
    const http::Headers none;
    Hop hop;
    hop.method = "GET";
    hop.url = &url;
    hop.headers = &none;
    hop.max_body_bytes = 1 << 20;
    CallContext context(signal.slot(), std::chrono::milliseconds(0));
    out.push_back(co_await connected.value()->Exchange(hop, context));  // served
    signal.emit(asio::cancellation_type::terminal);                     // no stream runs now
    out.push_back(co_await connected.value()->Exchange(hop, context));  // the "retry"
    connected.value()->Close();
    co_return out;
  });
  ASSERT_EQ(results.size(), 2u) << results[0].error().error.message();
  ASSERT_TRUE(results[0].ok()) << results[0].error().error.message();
  ASSERT_FALSE(results[1].ok());
  EXPECT_EQ(results[1].error().error.message(), "context canceled");
  EXPECT_EQ(results[1].error().error.code(), Error::Code::kCanceled);
  EXPECT_FALSE(results[1].error().refused);
  ASSERT_TRUE(nginx_->WaitForLogLines(1, std::chrono::seconds(5)));
  std::istringstream log(nginx_->AccessLog());
  size_t lines = 0;
  for (std::string line; std::getline(log, line);) ++lines;
  EXPECT_EQ(lines, 1u);  // only the first exchange reached the server
}

TEST_F(H2ConnectionTest, UntrustedCertificateIsRefused) {
  asio::ssl::context bare{asio::ssl::context::tls_client};
  // coroutine-lambda-ok: Run hands the callable itself to co_spawn, which keeps it alive.
  auto result = Run([&]() -> asio::awaitable<std::string> {
    auto connection = co_await H2Connection::Connect(io_.get_executor(), bare, "127.0.0.1", port_);
    co_return connection.ok() ? std::string("connected") : connection.error().error.message();
  });
  // Refused for the certificate, not for any failure: "tls: certificate verify failed".
  EXPECT_EQ(result, "tls: certificate verify failed (SSL routines)");
}

}  // namespace
}  // namespace relay::upstream
