/*
 * Covers a single call from request to result: which headers and lengths are sent, how the URL is
 * written on the wire, what a reply turns into, and how a call fails. A failure carries a stage,
 * which the tests use to tell apart a request that could not be made (kCreate), an exchange that
 * broke before the final headers (kExchange) and a body that was cut short (kBody). The first two
 * kinds are checked before any connection is needed where possible. Tests script a TlsServer, call
 * through TestClient and compare the result with what the server recorded.
 */
#include "upstream/curl_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/closed_port.h"
#include "support/tls_server.h"
#include "upstream/request_headers.h"
#include "upstream/test_client.h"

namespace relay::upstream {
namespace {

using relay::testing::ClosedPort;
using relay::testing::RecordedRequest;
using relay::testing::Reply;
using relay::testing::TlsServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MakeRequest;
using ::testing::StartsWith;
using testing::TestClient;

// Shorter than the server delays of 30 and 60 seconds used below, so a call that ended only when
// the server went on would miss it.
constexpr auto kGenerous = std::chrono::seconds(20);

// Header names in the order the server received them, with repeats kept, so a test can check the
// exact list.
std::vector<std::string> Names(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  return names;
}

TEST(CurlTransport, GetSendsExactlyTheCallersHeaders) {
  TlsServer server;
  // Link is sent twice and X-Empty without a value, to see what becomes of repeated and empty
  // reply headers.
  server.SetResponder([](const RecordedRequest&) {
    return Reply::Text(200, "hello")
        .With("Link", "<a>; rel=first")
        .With("Link", "<b>")
        .With("X-Empty", "");
  });
  TestClient client;
  // The empty method becomes GET. Host and Content-Length belong to the transport, so the caller's
  // values for them are dropped.
  CallResult out = client.Do(MakeRequest("", server.Url("/dicomWeb/studies?limit=10"), "",
                                         {{"Accept", "application/dicom+json"},
                                          {"Authorization", "Bearer tok"},
                                          {"Host", "ignored.example"},
                                          {"Content-Length", "12"}}));
  ASSERT_TRUE(out.ok()) << out.error().error.message();
  EXPECT_EQ(out.value().status, 200);
  EXPECT_EQ(out.value().status_text, "200 OK");
  EXPECT_EQ(out.value().body, "hello");
  EXPECT_EQ(out.value().headers.Get("Link"), "<a>; rel=first");
  EXPECT_EQ(out.value().headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(out.value().headers.Get("Content-Length"), "5");
  // Get would return the first Link even if both were kept, so the loop counts the entries: the
  // second one is gone.
  int links = 0;
  for (const auto& h : out.value().headers) links += h.name == "Link" ? 1 : 0;
  EXPECT_EQ(links, 1);
  // Get alone might not tell an empty header from a missing one, so the test looks for the name
  // itself.
  bool has_empty = false;
  for (const auto& h : out.value().headers) has_empty |= h.name == "X-Empty";
  EXPECT_TRUE(has_empty);

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/dicomWeb/studies?limit=10");
  // The exact list and order: Host and User-Agent first, then the caller's headers in their order,
  // then Accept-Encoding. Any header libcurl added by itself would break the match.
  EXPECT_THAT(Names(r),
              ElementsAre("Host", "User-Agent", "Accept", "Authorization", "Accept-Encoding"));
  // Taken from the URL, with the port, and not from the caller's "ignored.example".
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r.Header("User-Agent"), "dicomweb-relay/" RELAY_VERSION);
  EXPECT_EQ(r.Header("Accept"), "application/dicom+json");
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
}

TEST(CurlTransport, BodiesAndContentLength) {
  TlsServer server;
  TestClient client;
  std::string big(3 << 20, 'b');  // past the size at which curl would add Expect on its own
  struct Case {
    const char* method;
    std::string body;
    const char* content_length;  // nullptr: none
  };
  // A body is sent with its length, even with GET. Without a body, POST, PUT and PATCH announce 0
  // while GET, DELETE and OPTIONS send no length at all. 3145728 is 3 << 20.
  const Case cases[] = {
      {"POST", "{\"a\":1}", "7"}, {"PUT", big, "3145728"}, {"POST", "", "0"},
      {"PUT", "", "0"},           {"PATCH", "", "0"},      {"GET", "", nullptr},
      {"DELETE", "", nullptr},    {"GET", "q", "1"},       {"OPTIONS", "", nullptr},
  };
  for (const auto& c : cases) {
    CallResult out = client.Do(MakeRequest(c.method, server.Url("/b"), c.body));
    ASSERT_TRUE(out.ok()) << c.method << ": " << out.error().error.message();
    // The calls are made one after another, so the last recorded request is the one of this case.
    RecordedRequest r = server.Requests().back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.body) << c.method;
    if (c.content_length == nullptr) {
      EXPECT_FALSE(r.Has("Content-Length")) << c.method;
    } else {
      EXPECT_EQ(r.Header("Content-Length"), c.content_length) << c.method;
      EXPECT_EQ(r.Count("Content-Length"), 1u);
    }
    // The whole body is in memory and its length known, so it is never sent in chunks.
    EXPECT_FALSE(r.Has("Transfer-Encoding")) << c.method;
    EXPECT_FALSE(r.Has("Expect")) << c.method;
    EXPECT_FALSE(r.Has("Content-Type")) << c.method;
    // Neither header is filled in with a default when the caller gave none.
    EXPECT_FALSE(r.Has("Accept")) << c.method;
  }
  // The caller's own Content-Type, User-Agent and Expect are what is sent.
  CallResult out = client.Do(MakeRequest("POST", server.Url("/own"), "x=1",
                                         {{"Content-Type", "application/x-www-form-urlencoded"},
                                          {"User-Agent", "viewer/1.0"},
                                          {"Expect", "100-continue"},
                                          {"Transfer-Encoding", "chunked"}}));
  ASSERT_TRUE(out.ok()) << out.error().error.message();
  RecordedRequest r = server.Requests().back();
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.Header("User-Agent"), "viewer/1.0");
  EXPECT_EQ(r.Header("Content-Length"), "3");
  // The caller's "chunked" is dropped as well: the three bytes of "x=1" go out with a length
  // instead.
  EXPECT_FALSE(r.Has("Transfer-Encoding"));
  EXPECT_EQ(r.body, "x=1");
}

TEST(CurlTransport, HeadHasNoBodyAndAsksNoGzip) {
  TlsServer server;
  server.SetResponder([](const RecordedRequest&) { return Reply::Text(200, "0123456789"); });
  TestClient client;
  CallResult out = client.Do(MakeRequest("HEAD", server.Url("/h")));
  ASSERT_TRUE(out.ok()) << out.error().error.message();
  // The reply announces 10 bytes that never follow. The call must finish without waiting for them
  // and still pass the header on.
  EXPECT_EQ(out.value().body, "");
  EXPECT_EQ(out.value().headers.Get("Content-Length"), "10");
  RecordedRequest r = server.Requests().back();
  EXPECT_EQ(r.method, "HEAD");
  // Nothing would be there to decompress, so gzip is not asked for.
  EXPECT_FALSE(r.Has("Accept-Encoding"));
  // A body given with HEAD is not sent.
  CallResult with_body = client.Do(MakeRequest("HEAD", server.Url("/h"), "ignored"));
  ASSERT_TRUE(with_body.ok()) << with_body.error().error.message();
  EXPECT_EQ(server.Requests().back().body, "");
  EXPECT_FALSE(server.Requests().back().Has("Content-Length"));
}

TEST(CurlTransport, PathsAreEscapedQueriesAndDotSegmentsSentAsTheyCome) {
  TlsServer server;
  TestClient client;
  // The space becomes %20 and the bytes C3 A9 become %C3%A9, while "/./../" stays as written, the
  // query is sent untouched and the fragment is dropped.
  ASSERT_TRUE(client.Get(server.Url("/a b/\xc3\xa9/./../x?q=a%2Cb&r=1/2#frag")).ok());
  EXPECT_EQ(server.Requests().back().target, "/a%20b/%C3%A9/./../x?q=a%2Cb&r=1/2");
  // Escapes already in the path are neither decoded, so %41 does not become A, nor escaped a
  // second time.
  ASSERT_TRUE(client.Get(server.Url("/%2F/%41/..?q")).ok());
  EXPECT_EQ(server.Requests().back().target, "/%2F/%41/..?q");
  ASSERT_TRUE(client.Get(server.Url("/dicomWeb/?limit=10")).ok());
  EXPECT_EQ(server.Requests().back().target, "/dicomWeb/?limit=10");
}

TEST(CurlTransport, StatusesAreResultsWithTheirReasonPhrase) {
  TlsServer server;
  server.SetResponder([](const RecordedRequest& r) {
    int status = std::stoi(r.target.substr(1));
    Reply reply = Reply::Text(status, status == 304 ? "" : "status body");
    // Must not appear in any result: the status text comes from the code alone.
    reply.reason = "Whatever The Server Says";
    return reply;
  });
  TestClient client;
  for (int status : {201, 204, 304, 400, 404, 418, 500, 503, 599}) {
    CallResult out = client.Get(server.Url("/" + std::to_string(status)));
    ASSERT_TRUE(out.ok()) << status << ": " << out.error().error.message();
    EXPECT_EQ(out.value().status, status);
    // An empty string means that the text is not checked for this status. 599 has no standard
    // phrase, so its text is just the number.
    std::string expected_text = status == 599 ? "599" : "";
    if (status == 404) expected_text = "404 Not Found";
    if (status == 418) expected_text = "418 I'm a teapot";
    if (status == 503) expected_text = "503 Service Unavailable";
    if (!expected_text.empty()) {
      EXPECT_EQ(out.value().status_text, expected_text);
    }
    // HTTP allows no body with 204 and 304, so the result is empty even though the reply for 204
    // was given one.
    bool bodiless = status == 204 || status == 304;
    EXPECT_EQ(out.value().body, bodiless ? "" : "status body") << status;
  }
}

TEST(CurlTransport, SequentialCallsReuseOneConnection) {
  TlsServer server;
  TestClient client;
  for (int i = 0; i < 20; ++i) {
    CallResult out = client.Get(server.Url("/k/" + std::to_string(i)));
    ASSERT_TRUE(out.ok()) << out.error().error.message();
  }
  // The first call's HTTP/2 attempt is a connection of its own, closed once this server picked
  // HTTP/1.1; it is not tried again for a while, and the calls share one connection.
  EXPECT_EQ(server.ConnectionsAccepted(), 2);
  // Also after a reply was cut short by the limit... a fresh connection replaces the lost one.
  Request small = MakeRequest("GET", server.Url("/k/limited"));
  // The call gives up while part of the body is still on its way, so its connection cannot serve
  // another request.
  small.max_body_bytes = 1;
  EXPECT_FALSE(client.Do(small).ok());
  ASSERT_TRUE(client.Get(server.Url("/k/after")).ok());
  // One more than before: the call after the failed one had to open a new connection.
  EXPECT_EQ(server.ConnectionsAccepted(), 3);
}

TEST(CurlTransport, ManyCallsAtOnceOnSeveralThreads) {
  TlsServer server;
  server.SetResponder([](const RecordedRequest& r) {
    Reply reply = Reply::Text(200, r.target + std::string(5000, '.'));
    // Targets ending in 0, such as /c/0 and /c/10, are compressed, so both kinds of body are in
    // flight together.
    reply.gzip = r.target.ends_with("0");
    // 0 to 2 milliseconds by the length of the target: "/c/5" has 4 characters and waits 1,
    // "/c/15" has 5 and waits 2. Replies therefore finish out of order.
    reply.delay = std::chrono::milliseconds(r.target.size() % 3);
    return reply;
  });
  TestClient client(testing::TrustingTestCa(), 4);
  std::vector<std::future<CallResult>> calls;
  for (int i = 0; i < 60; ++i)
    calls.push_back(client.Start(MakeRequest("GET", server.Url("/c/" + std::to_string(i)))));
  for (int i = 0; i < 60; ++i) {
    CallResult out = TestClient::Wait(calls[i]);
    ASSERT_TRUE(out.ok()) << out.error().error.message();
    // The body starts with its own target, so a reply handed to the wrong call would show. The
    // compressed ones must arrive decoded.
    EXPECT_EQ(out.value().body, "/c/" + std::to_string(i) + std::string(5000, '.'));
  }
  EXPECT_EQ(server.RequestCount(), 60u);
}

TEST(CurlTransport, RequestsThatCannotBeCreated) {
  TlsServer server;
  TestClient client;
  struct Case {
    std::string method;
    std::string url;
    std::string error;
  };
  // Each is found while the request is being built. Control characters are quoted in the message,
  // so a method with a line break is shown as \n on one line.
  const Case cases[] = {
      {"G T", server.Url("/"), R"(invalid method "G T")"},
      {"GET\n", server.Url("/"), R"(invalid method "GET\n")"},
      {"GET", server.Url("/%zz"), "invalid URL escape \"%zz\""},
      {"GET", server.Url("/a\x01"), "invalid control character in URL"},
      {"GET", "https://127.0.0.1:x/", "invalid port \":x\" after host"},
  };
  for (const auto& c : cases) {
    CallResult out = client.Do(MakeRequest(c.method, c.url));
    ASSERT_FALSE(out.ok()) << c.url;
    EXPECT_EQ(out.error().stage, Stage::kCreate) << c.url;
    EXPECT_THAT(out.error().error.message(), HasSubstr(c.error));
  }
  // Nothing was sent, even for the cases whose URL points at the running server.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(CurlTransport, ExchangeFailuresNameMethodAndUrl) {
  TlsServer server;
  TestClient client;
  struct Case {
    std::string method;
    std::string url;
    http::Headers headers;
    std::string error;
  };
  const std::string url = server.Url("/p");
  // The prefix keeps the first letter of the method and lowers the rest: DELETE gives Delete and
  // pUT gives put. The last case has a line break in a value, which would end the header early and
  // start another one; its message names the header but does not repeat the value.
  const Case cases[] = {
      {"DELETE",
       "ftp://127.0.0.1/x",
       {},
       R"(Delete "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"pUT",
       "ftp://127.0.0.1/x",
       {},
       R"(put "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"GET", "/relative", {}, R"(Get "/relative": unsupported protocol scheme "")"},
      {"GET", "https:///p", {}, R"(Get "https:///p": no Host in request URL)"},
      {"POST",
       url,
       {{"Connection", "Upgrade"}},
       "Post \"" + url + "\": invalid Connection request header: [\"Upgrade\"]"},
      {"GET",
       url,
       {{"Upgrade", "h2c"}},
       "Get \"" + url + "\": invalid Upgrade request header: [\"h2c\"]"},
      {"GET",
       url,
       {{"Transfer-Encoding", "identity"}},
       "Get \"" + url + "\": invalid Transfer-Encoding request header: [\"identity\"]"},
      {"GET",
       url,
       {{"X-Injected", "a\r\nHost: evil"}},
       "Get \"" + url + "\": invalid header field value for \"X-Injected\""},
  };
  for (const auto& c : cases) {
    CallResult out = client.Do(MakeRequest(c.method, c.url, "", c.headers));
    ASSERT_FALSE(out.ok()) << c.url;
    // These requests are well formed enough to be created, so the failure belongs to the exchange
    // although nothing is sent.
    EXPECT_EQ(out.error().stage, Stage::kExchange);
    EXPECT_EQ(out.error().error.message(), c.error);
  }
  // The checks run before a request goes out, also for the cases that use the server's own URL.
  EXPECT_EQ(server.RequestCount(), 0u);

  // Nothing listens on this port.
  const ClosedPort closed;
  std::string dead = "https://127.0.0.1:" + std::to_string(closed.port()) + "/x?y=1";
  CallResult out = client.Get(dead);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().stage, Stage::kExchange);
  // Only the prefix is fixed; the rest is the connection error itself.
  EXPECT_THAT(out.error().error.message(), StartsWith("Get \"" + dead + "\": "));
}

TEST(CurlTransport, ServerCertificateIsVerified) {
  TlsServer server;
  {
    // Without a CA file only the system's roots count, and the test CA that signed the server's
    // certificate is not among them.
    TestClient system_roots_only(TransportOptions{});
    CallResult out = system_roots_only.Get(server.Url("/"));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().stage, Stage::kExchange);
    EXPECT_THAT(out.error().error.message(), StartsWith("Get \"" + server.Url("/") + "\": "));
    EXPECT_THAT(out.error().error.message(), HasSubstr("certificate"));
  }
  // Signed by the trusted CA, but for another name.
  relay::testing::CertFiles other =
      relay::testing::TestCa::Shared().Issue("other-name", {"DNS:other.example"});
  // The issuer is trusted, so the check of the name is the only thing that can fail: the
  // certificate holds other.example and the URL says 127.0.0.1.
  TlsServer wrong_name(relay::testing::TestCa::Shared(), {.tls = true, .cert = other});
  TestClient client;
  CallResult out = client.Get(wrong_name.Url("/"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().stage, Stage::kExchange);
  EXPECT_THAT(out.error().error.message(), HasSubstr("127.0.0.1"));
  // Both handshakes failed before a request could be sent, so neither server recorded one.
  EXPECT_EQ(server.RequestCount() + wrong_name.RequestCount(), 0u);
  // And the trusted one works through the same process-wide pool of the other client.
  EXPECT_TRUE(client.Get(server.Url("/")).ok());
}

TEST(CurlTransport, UnreadableCaFileIsAnError) {
  asio::io_context io;
  // This context is never run: the constructor itself has to throw, not the first call.
  const std::vector<asio::io_context*> contexts{&io};
  TransportOptions options;
  options.ca_file = "/nonexistent/ca.pem";
  EXPECT_THROW(CurlTransport(contexts, options), std::runtime_error);
  // Can be opened but holds no certificate, which must be an error too and not an empty list of
  // roots.
  options.ca_file = "/dev/null";
  EXPECT_THROW(CurlTransport(contexts, options), std::runtime_error);
}

TEST(CurlTransport, BodyLimit) {
  TlsServer server;
  // The same 5000 bytes in three forms: with a length known in advance, in chunks, and compressed.
  server.SetResponder([](const RecordedRequest& r) {
    Reply reply = Reply::Text(200, std::string(5000, 'x'));
    reply.chunked = r.target == "/chunked";
    reply.gzip = r.target == "/gzip";
    return reply;
  });
  TestClient client;
  for (const char* path : {"/length", "/chunked", "/gzip"}) {
    Request r = MakeRequest("GET", server.Url(path));
    // One byte below the size. For /gzip the limit applies to the decompressed size, as 5000 equal
    // characters compress to far less than 4999 bytes.
    r.max_body_bytes = 4999;
    CallResult out = client.Do(r);
    ASSERT_FALSE(out.ok()) << path;
    EXPECT_EQ(out.error().stage, Stage::kBody) << path;
    EXPECT_EQ(out.error().error.message(), "response body exceeds the limit of 4999 bytes");
    EXPECT_EQ(out.error().error.code(), Error::Code::kBodyTooLarge);
    // The limit is inclusive: a body of exactly 5000 bytes fits. The same request is used again,
    // so a failed call leaves nothing behind that spoils the next.
    r.max_body_bytes = 5000;
    CallResult fits = client.Do(r);
    ASSERT_TRUE(fits.ok()) << path << ": " << fits.error().error.message();
    EXPECT_EQ(fits.value().body.size(), 5000u);
  }
}

TEST(CurlTransport, ConnectionLostInTheBodyIsABodyFailure) {
  TlsServer server;
  // The server sends 100 of the 10000 announced bytes and then closes the connection.
  server.SetResponder([](const RecordedRequest&) {
    Reply reply = Reply::Text(200, std::string(10000, 'x'));
    reply.pause_at = 100;
    reply.close_at_pause = true;
    return reply;
  });
  TestClient client;
  CallResult out = client.Get(server.Url("/cut"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().stage, Stage::kBody);
  // Once the final headers have arrived, the error is about the body and has no method and URL in
  // front.
  EXPECT_THAT(out.error().error.message(), ::testing::Not(StartsWith("Get ")));
}

TEST(CurlTransport, TimeoutBoundsTheWholeCall) {
  TlsServer server;
  server.SetResponder([](const RecordedRequest& r) {
    Reply reply = Reply::Text(200, std::string(1000, 'x'));
    if (r.target == "/slow-header") reply.delay = std::chrono::seconds(30);
    if (r.target == "/slow-body") {
      // The headers and 10 bytes arrive at once, then nothing for 30 seconds, so the time runs out
      // in the body.
      reply.pause_at = 10;
      reply.pause = std::chrono::seconds(30);
    }
    return reply;
  });
  TestClient client;
  auto started = std::chrono::steady_clock::now();
  Request r = MakeRequest("GET", server.Url("/slow-header"));
  r.timeout = std::chrono::milliseconds(300);
  CallResult out = client.Do(r);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().stage, Stage::kExchange);
  EXPECT_EQ(out.error().error.message(),
            "Get \"" + server.Url("/slow-header") + "\": context deadline exceeded");
  EXPECT_EQ(out.error().error.code(), Error::Code::kTimeout);

  // r keeps its timeout of 300 milliseconds; only the URL changes.
  r.url = server.Url("/slow-body");
  out = client.Do(r);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().stage, Stage::kBody);
  EXPECT_EQ(out.error().error.message(), "context deadline exceeded");
  // Two timeouts of 300 milliseconds fit easily, while waiting for either server delay of 30
  // seconds would not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kGenerous);

  r.url = server.Url("/fast");
  r.timeout = std::chrono::seconds(30);
  EXPECT_TRUE(client.Do(r).ok());
}

TEST(CurlTransport, CancellationRemovesTheTransfer) {
  TlsServer server;
  server.SetResponder([](const RecordedRequest& r) {
    Reply reply = Reply::Text(200, std::string(1000, 'x'));
    if (r.target == "/hang-header") reply.delay = std::chrono::seconds(60);
    if (r.target == "/hang-body") {
      reply.pause_at = 10;
      reply.pause = std::chrono::seconds(60);
    }
    return reply;
  });
  TestClient client;
  struct Case {
    const char* path;
    Stage stage;
  };
  // The stage tells where the call hangs: before the reply headers, or after them with 10 of 1000
  // bytes received.
  for (const Case& c : {Case{"/hang-header", Stage::kExchange}, Case{"/hang-body", Stage::kBody}}) {
    auto started = std::chrono::steady_clock::now();
    // Lives in the loop body and so until the call has been waited for, since the slot belongs to
    // the signal.
    asio::cancellation_signal cancel;
    size_t before = server.RequestCount();
    auto call = client.Start(MakeRequest("GET", server.Url(c.path)), cancel.slot());
    // Cancelling earlier could hit a call that has not been sent yet, which is a different case.
    ASSERT_TRUE(server.WaitForRequests(before + 1, kGenerous));
    if (c.stage == Stage::kBody) {
      // Give the first body bytes time to arrive; the call then waits for the rest.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // A cancellation signal is not thread-safe, so it is emitted on the client's io_context, where
    // the call runs, and not on the test's thread.
    client.Post([&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    CallResult out = TestClient::Wait(call);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().stage, c.stage) << c.path;
    // The same rule as for timeouts: method and URL in front before the headers, the bare cause in
    // the body.
    std::string cause = c.stage == Stage::kBody
                            ? std::string("context canceled")
                            : "Get \"" + server.Url(c.path) + "\": context canceled";
    EXPECT_EQ(out.error().error.message(), cause);
    EXPECT_EQ(out.error().error.code(), Error::Code::kCanceled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kGenerous);
    // The transfer is gone: its connection is closed, and the next call works.
    EXPECT_TRUE(server.WaitUntilNoConnection(kGenerous));
    EXPECT_TRUE(client.Get(server.Url("/fine")).ok());
  }
}

TEST(CurlTransport, TimeoutWhileARedirectBodyIsDrained) {
  TlsServer server;
  // The redirect's headers arrive with 10 bytes of its body, and the other 990 stay out for 60
  // seconds.
  server.SetResponder([](const RecordedRequest&) {
    Reply reply = Reply::Redirect(302, "/next");
    reply.body = std::string(1000, 'r');
    reply.pause_at = 10;
    reply.pause = std::chrono::seconds(60);
    return reply;
  });
  TestClient client;
  Request r = MakeRequest("GET", server.Url("/start"));
  r.timeout = std::chrono::milliseconds(300);
  CallResult out = client.Do(r);
  ASSERT_FALSE(out.ok());
  // Not kBody, although a body was being read: a redirect's body is not the result of the call.
  // The message still names /start because the next hop had not begun.
  EXPECT_EQ(out.error().stage, Stage::kExchange);
  EXPECT_EQ(out.error().error.message(),
            "Get \"" + server.Url("/start") + "\": context deadline exceeded");
}

TEST(CurlTransport, CancellationBeforeTheReplyOfARedirect) {
  TlsServer server;
  server.SetResponder([&](const RecordedRequest& r) {
    if (r.target == "/start") return Reply::Redirect(302, "/hang");
    Reply reply = Reply::Text(200, "late");
    reply.delay = std::chrono::seconds(60);
    return reply;
  });
  TestClient client;
  asio::cancellation_signal cancel;
  auto call = client.Start(MakeRequest("GET", server.Url("/start")), cancel.slot());
  // The second request is the one to /hang, so the redirect has been followed when the
  // cancellation comes.
  ASSERT_TRUE(server.WaitForRequests(2, kGenerous));
  client.Post([&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  CallResult out = TestClient::Wait(call);
  ASSERT_FALSE(out.ok());
  // Names the hop that was under way, not the URL the caller gave.
  EXPECT_EQ(out.error().error.message(), "Get \"" + server.Url("/hang") + "\": context canceled");
}

// The coroutine's own cancellation (here from an awaitable operator) ends the call as well.
TEST(CurlTransport, CancellationOfTheAwaitingCoroutine) {
  TlsServer server;
  server.SetResponder([](const RecordedRequest&) {
    Reply reply = Reply::Text(200, "late");
    reply.delay = std::chrono::seconds(60);
    return reply;
  });
  TestClient client;
  std::promise<std::string> result;
  // The lambda is passed without being called, so co_spawn keeps it and its captures alive while
  // the coroutine runs. The captured locals stay valid because the test waits for the result.
  asio::co_spawn(
      client.io(),
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(300));
        // The || operator cancels the operation that lost and waits until it has ended. If Do
        // ignored the cancellation, this line would not finish until the reply came after 60
        // seconds, and the wait below would fail.
        auto first = co_await (client.transport().Do(MakeRequest("GET", server.Url("/slow"))) ||
                               timer.async_wait(asio::use_awaitable));
        // Index 0 is the call, index 1 the timer.
        result.set_value(first.index() == 0 ? "call" : "timer");
      },
      asio::detached);
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(f.get(), "timer");
  // The coroutine ending is not enough: the transfer must be gone too, which the server sees as
  // its connection being closed.
  EXPECT_TRUE(server.WaitUntilNoConnection(kGenerous));
}

}  // namespace
}  // namespace relay::upstream
