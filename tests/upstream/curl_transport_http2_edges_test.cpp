// Calls that take the HTTP/2 path (an https host whose server chooses "h2", no proxy) keep every
// promise the transport makes over HTTP/1.1: bodiless replies, replies that come before the
// upload ended, cancellation, deadlines, the body limit, gzip and large uploads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/nginx.h"
#include "support/tls_server.h"
#include "upstream/curl_transport.h"
#include "upstream/gzip_decoder.h"
#include "upstream/test_client.h"

namespace relay::upstream {
namespace {

using relay::testing::Nginx;
using relay::testing::NginxOptions;
using relay::testing::RecordedRequest;
using relay::testing::Reply;
using relay::testing::TlsServer;
using relay::testing::TlsServerOptions;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::MakeRequest;
using ::testing::StartsWith;
using testing::TestClient;

constexpr auto kGenerous = std::chrono::seconds(20);
// Longer than any test waits: a request held this long at the upstream is never answered.
constexpr auto kNever = std::chrono::seconds(120);

// nginx serves files under /static/ as they are and under /gz/ gzip-compressed when asked; what
// it forwards under /upstream/ goes to a plain HTTP server of the test's, which can hold replies.
// Its own read timeout is shorter than TestClient's bound, so that a call that is not ended on
// the client's side comes back as a 504 rather than as a stuck test.
// `count` response headers of 4000 bytes each.
std::string BigHeaders(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "add_header X-Big-" + std::to_string(i) + " " + std::string(4000, 'h') + ";\n";
  }
  return out;
}

std::string Locations(uint16_t upstream_port) {
  return "location = /huge-headers { " + BigHeaders(20) + " return 200 \"huge\"; }\n" +
         "location = /big-headers { " + BigHeaders(12) + " return 200 \"big\"; }\n" + R"(
    location = /proto { return 200 "$server_protocol $connection"; }
    location = /no-content { return 204; }
    location = /post { client_max_body_size 16m; return 200 "$request_method $content_length"; }
    location = /deny { client_max_body_size 16m; return 401 "no token"; }
    location = /tiny-limit { client_max_body_size 1k; return 200 "never"; }
    location /static/ { gzip off; }
    location /gz/ { gzip on; gzip_types *; gzip_min_length 0; }
    location /upstream/ {
      client_max_body_size 16m;
      proxy_buffering off;
      proxy_read_timeout 20s;
      proxy_pass http://127.0.0.1:)" +
         std::to_string(upstream_port) + R"(;
    }
)";
}

// Replies of the upstream: held ones, redirects, a redirect chain whose every hop takes a while,
// and one that tells how many body bytes it got.
Reply Upstream(const RecordedRequest& r) {
  if (r.target == "/upstream/hang-header") {
    Reply reply = Reply::Text(200, "late");
    reply.delay = kNever;
    return reply;
  }
  if (r.target == "/upstream/hang-body") {
    Reply reply = Reply::Text(200, std::string(1000, 'x'));
    reply.pause_at = 10;
    reply.pause = kNever;
    return reply;
  }
  if (r.target == "/upstream/to-hang") return Reply::Redirect(302, "/upstream/hang-header");
  const std::string chain = "/upstream/chain/";
  if (r.target.starts_with(chain)) {
    const int hop = std::stoi(r.target.substr(chain.size()));
    if (hop >= 5) return Reply::Text(200, "end of chain");
    Reply reply = Reply::Redirect(302, chain + std::to_string(hop + 1));
    reply.delay = std::chrono::milliseconds(250);
    return reply;
  }
  if (r.target == "/upstream/store") return Reply::Text(200, std::to_string(r.body.size()));
  return Reply::Text(404, "unknown");
}

// A QIDO-like JSON reply of at least `min_size` bytes, repetitive enough to compress well.
std::string StudiesJson(size_t min_size) {
  std::string out = "[";
  for (int i = 0; out.size() < min_size; ++i) {
    if (i > 0) out += ",";
    out += R"({"0020000D":{"vr":"UI","Value":["1.2.826.0.1.3680043.8.498.)" + std::to_string(i) +
           R"("]},"00100010":{"vr":"PN","Value":[{"Alphabetic":"Patient^)" +
           std::to_string(i % 97) + R"("}]},"00080061":{"vr":"CS","Value":["CT","SEG"]}})";
  }
  return out + "]";
}

std::string RandomBytes(size_t size) {
  std::mt19937_64 random(20240611);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

std::optional<std::string> Gunzip(const std::string& data) {
  GzipDecoder decoder;
  std::string out;
  bool over_limit = false;
  std::string cause = decoder.Feed(data, out, uint64_t{1} << 30, over_limit);
  if (cause.empty()) cause = decoder.Finish();
  if (!cause.empty()) return std::nullopt;
  return out;
}

// Emits `cancel` on the client's thread once `hops` more handlers have run there.
void EmitAfter(TestClient& client, asio::cancellation_signal& cancel, int hops) {
  if (hops == 0) {
    cancel.emit(asio::cancellation_type::terminal);
    return;
  }
  client.Post([&client, &cancel, hops] { EmitAfter(client, cancel, hops - 1); });
}

// Large bodies compared without printing them.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; they differ from byte " << at;
}

bool HasHeaderLine(const Response& response, std::string_view name) {
  for (const auto& h : response.headers) {
    if (http::EqualsIgnoreCase(h.name, name)) return true;
  }
  return false;
}

class CurlTransportHttp2Edges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Nginx::Available()) << "nginx is required (" << Nginx::kBinary << "): install it";
    upstream_ = std::make_unique<TlsServer>(relay::testing::TestCa::Shared(),
                                            TlsServerOptions{.tls = false, .cert = {}});
    upstream_->SetResponder(Upstream);
    nginx_ = std::make_unique<Nginx>(NginxOptions{Locations(upstream_->port()), true});
    nginx_->WriteFile("static/studies.json", json_);
    nginx_->WriteFile("gz/studies.json", json_);
  }

  // Every request nginx logged came over HTTP/2.
  void TearDown() override {
    if (!nginx_) return;
    std::istringstream log(nginx_->AccessLog());
    size_t lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
      EXPECT_THAT(line, StartsWith("HTTP/2.0 "));
    }
    EXPECT_GT(lines, 0u);
  }

  // The number nginx gives the connection a call of `client` goes over.
  std::string ConnectionOf(TestClient& client) {
    CallResult out = client.Get(nginx_->Url("/proto"));
    if (!out.ok()) {
      ADD_FAILURE() << out.error().error.message();
      return {};
    }
    std::istringstream body(out.value().body);
    std::string protocol, connection;
    body >> protocol >> connection;
    EXPECT_EQ(protocol, "HTTP/2.0");
    return connection;
  }

  const std::string json_ = StudiesJson(200 << 10);
  std::unique_ptr<TlsServer> upstream_;
  std::unique_ptr<Nginx> nginx_;
};

// A reply's header block is bounded: past 64 KiB the stream is reset and the call fails, and the
// connection keeps serving other calls.
TEST_F(CurlTransportHttp2Edges, HeaderBlockOverTheBoundFailsTheCall) {
  TestClient client;
  const std::string before = ConnectionOf(client);
  CallResult big = client.Get(nginx_->Url("/big-headers"));  // 48 KB: within the bound
  ASSERT_TRUE(big.ok()) << big.error().error.message();
  EXPECT_EQ(big.value().body, "big");
  EXPECT_EQ(big.value().headers.Get("X-Big-11"), std::string(4000, 'h'));

  CallResult huge = client.Get(nginx_->Url("/huge-headers"));  // 80 KB
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().stage, Stage::kExchange);
  EXPECT_EQ(huge.error().error.message(),
            "Get \"" + nginx_->Url("/huge-headers") +
                "\": response header block exceeds the limit of 65536 bytes");
  EXPECT_EQ(ConnectionOf(client), before);
}

TEST_F(CurlTransportHttp2Edges, RepliesWithoutABody) {
  TestClient client;
  CallResult file = client.Get(nginx_->Url("/static/studies.json"));
  ASSERT_TRUE(file.ok()) << file.error().error.message();
  ASSERT_TRUE(SameBytes(file.value().body, json_));
  const std::string etag(file.value().headers.Get("ETag"));
  const std::string last_modified(file.value().headers.Get("Last-Modified"));
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(last_modified.empty());
  const std::string size = std::to_string(json_.size());

  struct Case {
    const char* method;
    const char* path;
    http::Headers headers;
    int status;
    const char* status_text;
    std::optional<std::string> content_length;
  };
  const Case cases[] = {
      {"HEAD", "/static/studies.json", {}, 200, "200 OK", size},
      // HEAD asks for no gzip: the length is the file's, and nothing is compressed.
      {"HEAD", "/gz/studies.json", {}, 200, "200 OK", size},
      {"GET", "/no-content", {}, 204, "204 No Content", std::nullopt},
      {"DELETE", "/no-content", {}, 204, "204 No Content", std::nullopt},
      {"GET",
       "/static/studies.json",
       {{"If-None-Match", etag}},
       304,
       "304 Not Modified",
       std::nullopt},
      {"GET",
       "/static/studies.json",
       {{"If-Modified-Since", last_modified}},
       304,
       "304 Not Modified",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " -> " + std::to_string(c.status));
    CallResult out = client.Do(MakeRequest(c.method, nginx_->Url(c.path), "", c.headers));
    ASSERT_TRUE(out.ok()) << out.error().error.message();
    EXPECT_EQ(out.value().status, c.status);
    EXPECT_EQ(out.value().status_text, c.status_text);
    EXPECT_EQ(out.value().body, "");
    EXPECT_FALSE(HasHeaderLine(out.value(), "Content-Encoding"));
    if (c.content_length) {
      EXPECT_EQ(out.value().headers.Get("Content-Length"), *c.content_length);
    }
  }
  // The connection carries on after them.
  EXPECT_FALSE(ConnectionOf(client).empty());
}

// nginx answers before it has read the upload (a refused token, a body over its limit) and
// resets the stream: the call ends with that reply, body included, rather than waiting to send
// the rest.
TEST_F(CurlTransportHttp2Edges, ReplyBeforeTheUploadEnded) {
  TestClient client;
  struct Case {
    const char* method;
    const char* path;
    size_t body_size;
    int status;
    const char* body_part;
  };
  const Case cases[] = {
      {"POST", "/deny", 4 << 20, 401, "no token"},
      {"POST", "/tiny-limit", 4 << 20, 413, "413 Request Entity Too Large"},
      // Smaller than the server's stream window: all of it may already be on its way.
      {"POST", "/tiny-limit", 40 << 10, 413, "413 Request Entity Too Large"},
      {"PUT", "/deny", (4 << 20) + 1, 401, "no token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + std::to_string(c.body_size));
    CallResult out =
        client.Do(MakeRequest(c.method, nginx_->Url(c.path), std::string(c.body_size, 'u')));
    ASSERT_TRUE(out.ok()) << out.error().error.message();
    EXPECT_EQ(out.value().status, c.status);
    EXPECT_THAT(out.value().body, HasSubstr(c.body_part));
  }
  CallResult after = client.Do(MakeRequest("POST", nginx_->Url("/post"), "fine"));
  ASSERT_TRUE(after.ok()) << after.error().error.message();
  EXPECT_EQ(after.value().body, "POST 4");
}

// The caller's cancellation resets the stream: nginx drops what it forwarded, and the connection
// goes on serving later calls.
TEST_F(CurlTransportHttp2Edges, CancellationResetsTheStreamAndKeepsTheConnection) {
  TestClient client;
  const std::string connection = ConnectionOf(client);
  ASSERT_FALSE(connection.empty());
  struct Case {
    const char* path;
    size_t upstream_requests;  // reaching the upstream this many times means the call waits
    Stage stage;
    const char* shown_path;  // in the cause of an exchange failure
  };
  const Case cases[] = {
      {"/upstream/hang-header", 1, Stage::kExchange, "/upstream/hang-header"},
      {"/upstream/hang-body", 1, Stage::kBody, nullptr},
      {"/upstream/to-hang", 2, Stage::kExchange, "/upstream/hang-header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = upstream_->RequestCount();
    asio::cancellation_signal cancel;
    auto call = client.Start(MakeRequest("GET", nginx_->Url(c.path)), cancel.slot());
    ASSERT_TRUE(upstream_->WaitForRequests(before + c.upstream_requests, kGenerous));
    if (c.stage == Stage::kBody) {
      // Give the header and the first body bytes time to come through; the call then waits for
      // the rest.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    client.Post([&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    CallResult out = TestClient::Wait(call);
    ASSERT_FALSE(out.ok()) << out.value().status;
    EXPECT_EQ(out.error().stage, c.stage);
    const std::string cause = c.shown_path == nullptr
                                  ? std::string("context canceled")
                                  : "Get \"" + nginx_->Url(c.shown_path) + "\": context canceled";
    EXPECT_EQ(out.error().error.message(), cause);
    EXPECT_EQ(out.error().error.code(), Error::Code::kCanceled);
    // The reset reached nginx: it gave up the request it had forwarded.
    EXPECT_TRUE(upstream_->WaitUntilNoConnection(kGenerous));
    EXPECT_EQ(ConnectionOf(client), connection);
  }
}

// However early the cancellation comes after the call began (while the connection is made, as
// the stream opens, while the reply is awaited), it ends the call. The call starts on the
// client's only thread and the signal follows after `hops` more handlers there, so that rounds
// land at different points; a fresh client has no connection yet.
TEST_F(CurlTransportHttp2Edges, CancellationAtAnyPointBeforeTheReply) {
  // Declared first: they outlive the clients and so any call still holding a slot.
  std::list<asio::cancellation_signal> signals;
  const std::string url = nginx_->Url("/upstream/hang-header");
  struct Case {
    bool fresh_client;
    int hops;
  };
  const Case cases[] = {{false, 0}, {false, 1}, {false, 2}, {false, 4},
                        {false, 8}, {true, 0},  {true, 1},  {true, 3}};
  std::optional<TestClient> client;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fresh_client ? "new client" : "connected client") +
                 ", cancelled after " + std::to_string(c.hops) + " handlers");
    if (c.fresh_client || !client) {
      client.emplace();
      if (!c.fresh_client) {
        ASSERT_FALSE(ConnectionOf(*client).empty());
      }
    }
    asio::cancellation_signal& cancel = signals.emplace_back();
    std::promise<std::future<CallResult>> started;
    client->Post([&client, &cancel, &started, &url, hops = c.hops] {
      started.set_value(client->Start(MakeRequest("GET", url), cancel.slot()));
      EmitAfter(*client, cancel, hops);
    });
    std::future<CallResult> call = started.get_future().get();
    CallResult out = TestClient::Wait(call);
    ASSERT_FALSE(out.ok()) << "status " << out.value().status;
    EXPECT_EQ(out.error().stage, Stage::kExchange);
    EXPECT_EQ(out.error().error.message(), "Get \"" + url + "\": context canceled");
    EXPECT_EQ(out.error().error.code(), Error::Code::kCanceled);
    EXPECT_TRUE(upstream_->WaitUntilNoConnection(kGenerous));
    EXPECT_FALSE(ConnectionOf(*client).empty());
  }
}

TEST_F(CurlTransportHttp2Edges, DeadlineResetsTheStreamAndKeepsTheConnection) {
  TestClient client;
  const std::string connection = ConnectionOf(client);
  ASSERT_FALSE(connection.empty());
  struct Case {
    const char* path;
    std::chrono::milliseconds timeout;
    Stage stage;
  };
  const Case cases[] = {
      {"/upstream/hang-header", std::chrono::milliseconds(300), Stage::kExchange},
      // Long enough for the header to come through first.
      {"/upstream/hang-body", std::chrono::milliseconds(2000), Stage::kBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = MakeRequest("GET", nginx_->Url(c.path));
    r.timeout = c.timeout;
    CallResult out = client.Do(r);
    ASSERT_FALSE(out.ok()) << out.value().status;
    EXPECT_EQ(out.error().stage, c.stage);
    const std::string cause =
        c.stage == Stage::kBody ? std::string("context deadline exceeded")
                                : "Get \"" + nginx_->Url(c.path) + "\": context deadline exceeded";
    EXPECT_EQ(out.error().error.message(), cause);
    EXPECT_EQ(out.error().error.code(), Error::Code::kTimeout);
    EXPECT_TRUE(upstream_->WaitUntilNoConnection(kGenerous));
    EXPECT_EQ(ConnectionOf(client), connection);
  }
  Request fast = MakeRequest("GET", nginx_->Url("/proto"));
  fast.timeout = std::chrono::seconds(30);
  EXPECT_TRUE(client.Do(fast).ok());
}

// The timeout bounds the call as a whole, not each hop of it: five redirects that take 250 ms
// each cannot fit in 600 ms.
TEST_F(CurlTransportHttp2Edges, DeadlineSpansRedirects) {
  TestClient client;
  Request r = MakeRequest("GET", nginx_->Url("/upstream/chain/0"));
  CallResult whole = client.Do(r);
  ASSERT_TRUE(whole.ok()) << whole.error().error.message();
  EXPECT_EQ(whole.value().body, "end of chain");

  r.timeout = std::chrono::milliseconds(600);
  CallResult out = client.Do(r);
  ASSERT_FALSE(out.ok()) << "status " << out.value().status << ": " << out.value().body;
  EXPECT_EQ(out.error().stage, Stage::kExchange);
  EXPECT_THAT(out.error().error.message(), StartsWith("Get \"" + nginx_->Url("/upstream/chain/")));
  EXPECT_THAT(out.error().error.message(), EndsWith("\": context deadline exceeded"));
  EXPECT_EQ(out.error().error.code(), Error::Code::kTimeout);
}

TEST_F(CurlTransportHttp2Edges, BodyLimit) {
  TestClient client;
  const uint64_t size = json_.size();
  struct Case {
    const char* path;
    uint64_t limit;
    bool fits;
  };
  const Case cases[] = {
      {"/static/studies.json", 64 << 10, false},
      {"/static/studies.json", size - 1, false},
      {"/static/studies.json", size, true},
      // Compressed, the reply fits in the limit; decoded, it does not.
      {"/gz/studies.json", 64 << 10, false},
      {"/gz/studies.json", size - 1, false},
      {"/gz/studies.json", size, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.limit));
    Request r = MakeRequest("GET", nginx_->Url(c.path));
    r.max_body_bytes = c.limit;
    CallResult out = client.Do(r);
    if (c.fits) {
      ASSERT_TRUE(out.ok()) << out.error().error.message();
      EXPECT_TRUE(SameBytes(out.value().body, json_));
      continue;
    }
    ASSERT_FALSE(out.ok()) << out.value().status;
    EXPECT_EQ(out.error().stage, Stage::kBody);
    EXPECT_EQ(out.error().error.message(),
              "response body exceeds the limit of " + std::to_string(c.limit) + " bytes");
    EXPECT_EQ(out.error().error.code(), Error::Code::kBodyTooLarge);
  }
  EXPECT_FALSE(ConnectionOf(client).empty());
}

TEST_F(CurlTransportHttp2Edges, GzipDecodedOnlyWhenTheCallerChoseNoEncoding) {
  TestClient client;
  // Without an Accept-Encoding of the caller's, gzip is asked for and decoded: nginx's weakened
  // ETag shows that it did compress.
  CallResult decoded = client.Get(nginx_->Url("/gz/studies.json"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().error.message();
  EXPECT_EQ(decoded.value().status, 200);
  EXPECT_TRUE(SameBytes(decoded.value().body, json_));
  EXPECT_FALSE(HasHeaderLine(decoded.value(), "Content-Encoding"));
  EXPECT_FALSE(HasHeaderLine(decoded.value(), "Content-Length"));
  EXPECT_THAT(decoded.value().headers.Get("ETag"), StartsWith("W/"));

  // The caller's own choice: the body comes as nginx sent it.
  CallResult raw = client.Do(
      MakeRequest("GET", nginx_->Url("/gz/studies.json"), "", {{"Accept-Encoding", "gzip"}}));
  ASSERT_TRUE(raw.ok()) << raw.error().error.message();
  EXPECT_EQ(raw.value().status, 200);
  EXPECT_EQ(raw.value().headers.Get("Content-Encoding"), "gzip");
  EXPECT_LT(raw.value().body.size(), json_.size());
  std::optional<std::string> unpacked = Gunzip(raw.value().body);
  ASSERT_TRUE(unpacked.has_value()) << "not gzip data";
  EXPECT_TRUE(SameBytes(*unpacked, json_));

  // A range: no gzip is asked for, and the bytes are the file's.
  CallResult range =
      client.Do(MakeRequest("GET", nginx_->Url("/gz/studies.json"), "", {{"Range", "bytes=0-99"}}));
  ASSERT_TRUE(range.ok()) << range.error().error.message();
  EXPECT_EQ(range.value().status, 206);
  EXPECT_FALSE(HasHeaderLine(range.value(), "Content-Encoding"));
  EXPECT_EQ(range.value().body, json_.substr(0, 100));
}

// STOW-RS sized uploads arrive whole, byte for byte.
TEST_F(CurlTransportHttp2Edges, LargeUploadArrivesWhole) {
  TestClient client;
  const std::string body = RandomBytes((3 << 20) + 17);
  const http::Headers headers = {{"Content-Type", "multipart/related; type=\"application/dicom\""}};
  CallResult length = client.Do(MakeRequest("POST", nginx_->Url("/post"), body, headers));
  ASSERT_TRUE(length.ok()) << length.error().error.message();
  EXPECT_EQ(length.value().status, 200);
  EXPECT_EQ(length.value().body, "POST " + std::to_string(body.size()));

  CallResult stored = client.Do(MakeRequest("POST", nginx_->Url("/upstream/store"), body, headers));
  ASSERT_TRUE(stored.ok()) << stored.error().error.message();
  EXPECT_EQ(stored.value().status, 200);
  EXPECT_EQ(stored.value().body, std::to_string(body.size()));
  const std::vector<RecordedRequest> received = upstream_->Requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].Header("Content-Type"), "multipart/related; type=\"application/dicom\"");
  EXPECT_TRUE(SameBytes(received[0].body, body));
}

}  // namespace
}  // namespace relay::upstream
