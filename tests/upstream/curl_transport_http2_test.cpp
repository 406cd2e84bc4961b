/*
 * Runs the transport against a real nginx over TLS and checks what HTTP/2 changes: protocol
 * choice, sharing of connections, retries, headers and early replies. The nginx locations answer
 * with their own variables, so a reply body tells which protocol and which connection served the
 * call. Tests that care about connections collect those numbers in a set, whose size is then the
 * number of connections used. Calls go through TestClient, which runs the io_context on its own
 * threads, or through a CurlTransport built by hand where a test needs two contexts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "support/nginx.h"
#include "support/tls_server.h"
#include "upstream/curl_transport.h"
#include "upstream/test_client.h"

namespace relay::upstream {
namespace {

using relay::testing::Nginx;
using relay::testing::NginxOptions;
using testing::MakeRequest;
using testing::TestClient;

// nginx fills in the variables for each request. $connection is the serial number of the
// connection, so two replies with the same number came over the same one. The brackets in
// /echo-headers make a header that did not arrive show up as an empty pair.
constexpr const char* kLocations = R"(
    location = /proto { return 200 "$server_protocol $connection"; }
    location = /echo-headers {
      return 200 "ua=$http_user_agent accept=[$http_accept] ae=[$http_accept_encoding] conn=[$http_connection] te=[$http_transfer_encoding] x=[$http_x_custom] cl=[$http_content_length]";
    }
    location = /post { return 200 "$request_method $content_length"; }
    location = /moved { return 308 /proto; }
    location = /deny { return 401 "no"; }
)";

class CurlTransportHttp2 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use nginx_ without
    // a null check.
    ASSERT_TRUE(Nginx::Available()) << "nginx is required (" << Nginx::kBinary << "): install it";
    // The flag turns HTTP/2 on; the fallback test at the end passes false.
    nginx_ = std::make_unique<Nginx>(NginxOptions{kLocations, true});
  }
  std::unique_ptr<Nginx> nginx_;
};

// Calls from one io_context, run by two threads, multiplex on one connection.
TEST_F(CurlTransportHttp2, NegotiatedByAlpnAndMultiplexedOnOneConnection) {
  TestClient client(testing::TrustingTestCa(), 2);
  std::set<std::string> connections;
  // Splits a body such as "HTTP/2.0 7" into protocol and connection number. ASSERT_TRUE needs a
  // function returning void, and when it fails it leaves just this lambda, not the test.
  auto record = [&](CallResult out) {
    ASSERT_TRUE(out.ok()) << out.error().error.message();
    std::istringstream body(out.value().body);
    std::string protocol, connection;
    body >> protocol >> connection;
    EXPECT_EQ(protocol, "HTTP/2.0");
    connections.insert(connection);
  };
  // The 30 calls are started before the first one is waited for, so that they overlap; waiting
  // inside the loop would make them sequential and prove nothing about multiplexing.
  std::vector<std::future<CallResult>> calls;
  for (int i = 0; i < 30; ++i)
    calls.push_back(client.Start(MakeRequest("GET", nginx_->Url("/proto"))));
  for (auto& call : calls) record(TestClient::Wait(call));
  // Later calls, one at a time, reuse the idle connections.
  for (int i = 0; i < 4; ++i) record(client.Get(nginx_->Url("/proto")));
  // Covers both phases: neither the 30 parallel calls nor the 4 later ones opened a second
  // connection.
  EXPECT_EQ(connections.size(), 1u);
  // 34 is 30 + 4. nginx writes a log line when it has finished a request, which can be after the
  // client has the reply, so the test waits for the lines.
  EXPECT_TRUE(nginx_->WaitForLogLines(34, std::chrono::seconds(20)));
  EXPECT_THAT(nginx_->AccessLog(), ::testing::StartsWith("HTTP/2.0 GET /proto 200"));
}

// A call runs on the engine of the io_context it is made from: calls from one context share its
// connection, and another context's calls get a connection of their own.
TEST_F(CurlTransportHttp2, EachIoContextHasItsOwnConnection) {
  asio::io_context first(1), second(1);
  // Without a work guard run() would return at once, since nothing has been spawned on the
  // contexts when the threads start.
  auto work_first = asio::make_work_guard(first);
  auto work_second = asio::make_work_guard(second);
  std::thread run_first([&] { first.run(); });
  std::thread run_second([&] { second.run(); });
  std::set<std::string> first_connections, second_connections;
  {
    // Declared after the contexts and inside its own block, so it is destroyed while both contexts
    // still exist.
    CurlTransport transport({&first, &second}, testing::TrustingTestCa());
    // Spawns 12 calls on the given context, then waits for them and adds their connection numbers
    // to the set.
    auto burst = [&](asio::io_context& io, std::set<std::string>& connections) {
      std::vector<std::future<std::string>> replies;
      for (int i = 0; i < 12; ++i) {
        auto promise = std::make_shared<std::promise<std::string>>();
        replies.push_back(promise->get_future());
        // The lambda captures nothing and gets what it needs as parameters, which are copied into
        // the coroutine frame. The lambda object is a temporary that is gone before the coroutine
        // finishes, so captures would dangle.
        asio::co_spawn(
            io,
            [](CurlTransport& t, std::string url,
               std::shared_ptr<std::promise<std::string>> p) -> asio::awaitable<void> {
              CallResult out = co_await t.Do(MakeRequest("GET", std::move(url)));
              // A failed call delivers its error message instead of a body, so the protocol check
              // below fails and prints part of it.
              p->set_value(out.ok() ? out.value().body : out.error().error.message());
            }(transport, nginx_->Url("/proto"), promise),
            asio::detached);
      }
      for (auto& reply : replies) {
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        std::istringstream body(reply.get());
        std::string protocol, connection;
        body >> protocol >> connection;
        EXPECT_EQ(protocol, "HTTP/2.0");
        connections.insert(connection);
      }
    };
    burst(first, first_connections);
    burst(second, second_connections);
    // Repeats the first context after the other one was busy: its set must still hold one number,
    // so the connection outlived both bursts.
    burst(first, first_connections);
    // Idle HTTP/2 connections keep their contexts busy until closed: stop them as the service
    // does.
    first.stop();
    second.stop();
    // Both threads must have ended before the block does, because the transport is destroyed
    // there.
    run_first.join();
    run_second.join();
  }
  EXPECT_EQ(first_connections.size(), 1u);
  EXPECT_EQ(second_connections.size(), 1u);
  // Each set holds one number, so unequal sets mean two different connections.
  EXPECT_NE(first_connections, second_connections);
}

// The server ends each connection after a few requests (a GOAWAY): calls in flight that it did
// not take are sent again on a new connection, and none of them fails.
TEST(CurlTransportHttp2Goaway, RefusedCallsGoOutAgainOnANewConnection) {
  ASSERT_TRUE(Nginx::Available()) << "nginx is required (" << Nginx::kBinary << "): install it";
  // The limit goes in front of the locations: nginx then closes a connection after 5 requests, far
  // fewer than the 20 calls of one round.
  Nginx nginx(NginxOptions{std::string("keepalive_requests 5;\n") + kLocations, true});
  TestClient client(testing::TrustingTestCa(), 1);
  std::set<std::string> connections;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<CallResult>> calls;
    for (int i = 0; i < 20; ++i)
      calls.push_back(client.Start(MakeRequest("GET", nginx.Url("/proto"))));
    for (auto& call : calls) {
      CallResult out = TestClient::Wait(call);
      ASSERT_TRUE(out.ok()) << out.error().error.message();
      ASSERT_EQ(out.value().status, 200);
      std::istringstream body(out.value().body);
      std::string protocol, connection;
      body >> protocol >> connection;
      connections.insert(connection);
    }
  }
  // 60 calls at 5 requests a connection cannot fit on one. How many connections it takes depends
  // on timing, so the bound is loose.
  EXPECT_GE(connections.size(), 2u);
}

TEST_F(CurlTransportHttp2, ConnectionHeadersAreNotSent) {
  TestClient client;
  // HTTP/2 forbids connection-specific headers. These values are accepted and dropped; others,
  // such as Connection: Upgrade, make the call fail before it is sent.
  CallResult out = client.Do(MakeRequest("GET", nginx_->Url("/echo-headers"), "",
                                         {{"Connection", "keep-alive"},
                                          {"Keep-Alive", "timeout=5"},
                                          {"Proxy-Connection", "keep-alive"},
                                          {"Transfer-Encoding", "chunked"},
                                          {"Upgrade", ""},
                                          {"X-Custom", "yes"}}));
  ASSERT_TRUE(out.ok()) << out.error().error.message();
  // X-Custom arrives, which shows that the caller's headers are passed on and the missing ones
  // were left out on purpose. The gzip entry is added by the transport, and no default Accept
  // appears.
  EXPECT_EQ(out.value().body,
            "ua=dicomweb-relay/" RELAY_VERSION " accept=[] ae=[gzip] conn=[] te=[] x=[yes] cl=[]");
}

TEST_F(CurlTransportHttp2, BodiesRedirectsAndStatuses) {
  TestClient client;
  // 70000 bytes is more than the 65535 of HTTP/2's default flow-control window, so the upload has
  // to go on past the first window.
  CallResult post = client.Do(MakeRequest("POST", nginx_->Url("/post"), std::string(70000, 'p')));
  ASSERT_TRUE(post.ok()) << post.error().error.message();
  EXPECT_EQ(post.value().body, "POST 70000");
  // A PUT without a body still announces a length of 0.
  CallResult empty = client.Do(MakeRequest("PUT", nginx_->Url("/post")));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().body, "PUT 0");

  CallResult moved = client.Get(nginx_->Url("/moved"));
  ASSERT_TRUE(moved.ok()) << moved.error().error.message();
  EXPECT_THAT(moved.value().body, ::testing::StartsWith("HTTP/2.0 "));

  CallResult missing = client.Get(nginx_->Url("/missing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value().status, 404);
  // HTTP/2 carries no reason phrase, so the text is made from the status code.
  EXPECT_EQ(missing.value().status_text, "404 Not Found");
  nginx_->WriteFile("file.txt", "from disk");
  CallResult file = client.Get(nginx_->Url("/file.txt"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value().body, "from disk");
}

// The server answers before it has read the body (a front end refusing a token or a body too
// large) and resets the stream: the reply is the result, and the connection stays usable.
TEST_F(CurlTransportHttp2, ReplyBeforeTheUploadEnded) {
  TestClient client;
  struct Case {
    size_t body_size;
    int status;
  };
  // 900 << 10 is 921600 bytes, under nginx's default body limit of 1 MiB, so /deny answers 401. 4
  // << 20 is 4194304 bytes, over it, so the same location gives 413. The last case repeats the
  // first to show that the client still uploads normally after two refusals.
  for (const Case& c :
       {Case{70000, 200}, Case{900 << 10, 401}, Case{4 << 20, 413}, Case{70000, 200}}) {
    // The expected status also picks the location: 200 goes to /post, the refusals to /deny.
    CallResult out = client.Do(MakeRequest("POST", nginx_->Url(c.status == 200 ? "/post" : "/deny"),
                                           std::string(c.body_size, 'u')));
    ASSERT_TRUE(out.ok()) << out.error().error.message();
    EXPECT_EQ(out.value().status, c.status);
  }
  CallResult after = client.Get(nginx_->Url("/proto"));
  ASSERT_TRUE(after.ok()) << after.error().error.message();
}

TEST(CurlTransportHttp1Fallback, HttpOneWhenTheServerDoesNotChooseHttp2) {
  ASSERT_TRUE(Nginx::Available()) << "nginx is required (" << Nginx::kBinary << "): install it";
  // With HTTP/2 off nginx does not offer it in the TLS handshake, and the call must go through
  // over HTTP/1.1 rather than fail.
  Nginx nginx(NginxOptions{kLocations, false});
  TestClient client;
  CallResult out = client.Get(nginx.Url("/proto"));
  ASSERT_TRUE(out.ok()) << out.error().error.message();
  EXPECT_THAT(out.value().body, ::testing::StartsWith("HTTP/1.1 "));
}

}  // namespace
}  // namespace relay::upstream
