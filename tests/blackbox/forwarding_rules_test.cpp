// The service's own rules on the wire, through the real binary to a TLS store stand-in: the
// request headers and methods that never reach the store, the store's headers that never reach
// the viewer, the end of every store call, token replies the service refuses, and a trace line
// that stays one line.
#include <gtest/gtest.h>

#include <iostream>

#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/store_stand_ins.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "ya29.rules-access-token-77aa";
constexpr const char* kBase = kStoreBase;
constexpr char kAllowed[] = "GET, HEAD, POST, PUT, DELETE, OPTIONS";

class ForwardingRules : public ::testing::Test {
 protected:
  void SetUp() override {
    sa_ = WriteServiceAccount(dir_, token_service_.Url("/token"));
    token_service_.SetResponder([](const RecordedRequest&) { return TokenGrant(kToken); });
  }

  // `google` is added to the google section, `top` after it.
  void StartRelay(const std::string& google = "", const std::string& top = "",
                  const std::string& server = "") {
    relay_.emplace(Relay::Start({.config_yaml = RelayConfigYaml({.store_origin = store_.Origin(),
                                                                 .credentials_path = sa_,
                                                                 .server_lines = server,
                                                                 .google_lines = google,
                                                                 .top_lines = top})}));
    ASSERT_TRUE(relay_->listening()) << relay_->Stderr();
    port_ = relay_->port();
  }

  void TearDown() override {
    if (!relay_) return;
    relay_->Stop();
    relay_->ShowOutputOnFailure();
    const std::string all = relay_->Stdout() + relay_->Stderr();
    EXPECT_EQ(all.find(kToken), std::string::npos);
  }

  std::optional<RawReply> Send(const std::string& request) { return RoundTrip(port_, request); }

  // The one "Request forwarding failed" record's error, once the request has been logged.
  std::string ForwardingError() {
    EXPECT_TRUE(relay_->WaitForRecord("API Request", 10s));
    auto failed = relay_->Records("Request forwarding failed");
    if (failed.size() != 1u) {
      ADD_FAILURE() << "expected one forwarding failure, got " << failed.size();
      return {};
    }
    return failed[0].value("error", "");
  }

  std::string dir_ = MakeTempDir("relay-rules-");
  TlsServer token_service_;
  TlsServer store_;
  uint16_t port_ = 0;
  std::string sa_;
  std::optional<Relay> relay_;
};

// Each hop-by-hop line (and every line Connection names) and Cookie stay here; the request
// succeeds and the end-to-end lines still arrive.
TEST_F(ForwardingRules, HopByHopHeadersAndCookiesDoNotReachTheStore) {
  struct Case {
    const char* name;
    std::string lines;                   // request header lines after Host
    std::vector<std::string> dropped;    // none of these reaches the store
    std::vector<std::string> forwarded;  // each of these does
  } cases[] = {
      {"keep-alive and a named header",
       "Connection: keep-alive, X-Foo\r\nX-Foo: 1\r\nKeep-Alive: timeout=5\r\n",
       {"Connection", "X-Foo", "Keep-Alive"},
       {}},
      {"upgrade", "Connection: Upgrade\r\nUpgrade: websocket\r\n", {"Connection", "Upgrade"}, {}},
      {"proxy lines",
       "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n",
       {"Proxy-Connection", "Proxy-Authorization"},
       {}},
      {"te and trailer", "TE: trailers\r\nTrailer: Expires\r\n", {"TE", "Trailer"}, {}},
      {"cookies", "Cookie: SESSION=other-app\r\nCookie: b=2\r\n", {"Cookie"}, {}},
      {"named lines in another letter case",
       "Connection: x-trace-ID\r\nX-Trace-Id: 7\r\nX-Kept: yes\r\n",
       {"X-Trace-Id", "Connection"},
       {"X-Kept"}},
  };
  StartRelay();
  size_t sent = 0;
  for (const auto& c : cases) {
    auto r = Send("GET /dicomWeb/studies HTTP/1.1\r\nHost: relay\r\n" + c.lines +
                  "Accept: application/dicom+json\r\n\r\n");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name << ": " << r->body;
    ASSERT_TRUE(store_.WaitForRequests(++sent, 5s)) << c.name;
    const RecordedRequest got = store_.Requests().back();
    for (const std::string& name : c.dropped) EXPECT_FALSE(got.Has(name)) << c.name << ": " << name;
    for (const std::string& name : c.forwarded)
      EXPECT_TRUE(got.Has(name)) << c.name << ": " << name;
    EXPECT_EQ(got.Header("Accept"), "application/dicom+json") << c.name;
    EXPECT_EQ(got.Header("Authorization"), std::string("Bearer ") + kToken) << c.name;
  }
}

TEST_F(ForwardingRules, TraceAndOtherMethodsAre405AndNeverReachTheStore) {
  StartRelay();
  for (const char* method : {"TRACE", "CONNECT", "PATCH"}) {
    auto r = Send(std::string(method) +
                  " /dicomWeb/studies HTTP/1.1\r\nHost: relay\r\nCookie: a=1\r\n\r\n");
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 405) << method;
    EXPECT_EQ(r->HeaderValues("Allow"), std::vector<std::string>{kAllowed}) << method;
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8") << method;
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff") << method;
    EXPECT_EQ(r->body, "Method Not Allowed\n") << method;
  }
  // CONNECT in its proxy form names an authority, not a path below /dicomWeb: no route.
  auto proxy_form = Send("CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n");
  ASSERT_TRUE(proxy_form);
  EXPECT_EQ(proxy_form->status, 404);
  EXPECT_EQ(proxy_form->body, "404 page not found\n");
  EXPECT_EQ(store_.RequestCount(), 0u);
  EXPECT_EQ(token_service_.RequestCount(), 0u);
}

// The store's cross-origin lines never reach the viewer; its Vary joins the service's.
TEST_F(ForwardingRules, TheServicesCorsPolicyIsTheOnlyOne) {
  store_.SetResponder([](const RecordedRequest& req) {
    // A store that reflects whatever Origin it is sent.
    return Reply::Text(200, "[]")
        .With("Access-Control-Allow-Origin", std::string(req.Header("Origin")))
        .With("Access-Control-Allow-Credentials", "true")
        .With("Access-Control-Expose-Headers", "*")
        .With("Vary", "Accept-Encoding, origin");
  });
  StartRelay("", "allowed_origins:\n  - https://viewer.example\n");
  struct Case {
    const char* origin;
    const char* allow_origin;  // empty: no such line
  } cases[] = {
      {"https://evil.example", ""},
      {"https://viewer.example", "https://viewer.example"},
  };
  for (const auto& c : cases) {
    auto r = Send(std::string("GET /dicomWeb/studies HTTP/1.1\r\nHost: relay\r\nOrigin: ") +
                  c.origin + "\r\n\r\n");
    ASSERT_TRUE(r) << c.origin;
    EXPECT_EQ(r->status, 200) << c.origin;
    EXPECT_EQ(r->HeaderValues("Vary"), std::vector<std::string>{"Origin, Accept-Encoding"})
        << c.origin;
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), c.allow_origin) << c.origin;
    EXPECT_EQ(r->HeaderValues("Access-Control-Allow-Origin").size(), *c.allow_origin ? 1u : 0u)
        << c.origin;
    if (*c.allow_origin) {
      EXPECT_NE(r->Header("Access-Control-Expose-Headers"), "*") << c.origin;
      EXPECT_EQ(r->HeaderValues("Access-Control-Allow-Credentials").size(), 1u) << c.origin;
    } else {
      EXPECT_FALSE(r->HasHeader("Access-Control-Allow-Credentials")) << c.origin;
      EXPECT_FALSE(r->HasHeader("Access-Control-Expose-Headers")) << c.origin;
    }
  }
}

// A store that never answers, or stops in the middle of its body, is given up on after the
// configured time-out.
TEST_F(ForwardingRules, EveryStoreCallHasAnEnd) {
  struct Case {
    const char* name;
    Reply reply;
    const char* stage;
    bool names_the_call;  // the cause names method and URL
  } cases[] = {
      {"never answers",
       [] {
         Reply r = Reply::Text(200, "late");
         r.delay = 60s;
         return r;
       }(),
       "failed to execute request: ", true},
      {"stops mid-body",
       [] {
         Reply r = Reply::Text(200, std::string(10000, 'd'));
         r.pause_at = 4000;
         r.pause = 60s;
         return r;
       }(),
       "failed to read response body: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.SetResponder([&](const RecordedRequest&) { return c.reply; });
    StartRelay("  request_timeout_seconds: 1\n");
    auto r = Send("GET /dicomWeb/studies/1.2.3 HTTP/1.1\r\nHost: relay\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    const std::string cause = c.names_the_call ? "Get \"" + store_.Origin() + kBase +
                                                     "/studies/1.2.3\": context deadline exceeded"
                                               : "context deadline exceeded";
    EXPECT_EQ(r->body, std::string("Request failed: ") + c.stage + cause + "\n");
    const std::string error = ForwardingError();
    EXPECT_EQ("Request failed: " + error + "\n", r->body);
    relay_->Stop();
    relay_.reset();
  }
}

// With no time-out of its own configured, the server's write time-out ends the store call.
TEST_F(ForwardingRules, TheWriteDeadlineEndsTheStoreCall) {
  store_.SetResponder([](const RecordedRequest&) {
    Reply r = Reply::Text(200, "late");
    r.delay = 60s;
    return r;
  });
  StartRelay("", "", "  write_timeout_seconds: 1\n");
  auto conn = RawConnection::Connect(port_);
  ASSERT_TRUE(conn);
  conn->Send("GET /dicomWeb/studies HTTP/1.1\r\nHost: relay\r\n\r\n");
  ASSERT_TRUE(relay_->WaitForRecord("Request forwarding failed", 10s)) << relay_->Stdout();
  auto failed = relay_->Records("Request forwarding failed");
  ASSERT_EQ(failed.size(), 1u);
  const std::string error = failed[0].value("error", "");
  EXPECT_EQ(error.rfind("failed to execute request: ", 0), 0u) << error;
  EXPECT_NE(error.find("context deadline exceeded"), std::string::npos) << error;
}

TEST_F(ForwardingRules, TokenRepliesTheServiceRefuses) {
  const std::string large_error = "{" + std::string((1 << 20) - 1, 'e') + std::string(1 << 19, 'x');
  struct Case {
    const char* name;
    Reply reply;
    std::string body;  // the viewer's reply
  } cases[] = {
      {"no access_token", Reply::Text(200, R"({"token_type":"Bearer","expires_in":3600})"),
       "Request failed: failed to get access token: failed to get access token: oauth2: server "
       "response missing access_token\n"},
      {"empty access_token", Reply::Text(200, R"({"access_token":"","expires_in":3600})"),
       "Request failed: failed to get access token: failed to get access token: oauth2: server "
       "response missing access_token\n"},
      {"1.5 MiB error", Reply::Text(400, large_error),
       "Request failed: failed to get access token: failed to get access token: oauth2: cannot "
       "fetch token: 400 Bad Request\nResponse: {" +
           std::string((1 << 20) - 1, 'e') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token_service_.SetResponder([&](const RecordedRequest&) { return c.reply; });
    StartRelay();
    auto r = Send("GET /dicomWeb/studies HTTP/1.1\r\nHost: relay\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body.size(), c.body.size());
    EXPECT_TRUE(r->body == c.body) << r->body.substr(0, 300);
    EXPECT_EQ(store_.RequestCount(), 0u);
    EXPECT_EQ("Request failed: " + ForwardingError() + "\n", r->body);
    relay_->Stop();
    relay_.reset();
  }
}

// A path holding an escaped line break, carriage return or NUL writes one trace line, the URL
// in its escaped form.
TEST_F(ForwardingRules, ControlBytesInThePathStayEscapedInTheTraceLine) {
  StartRelay();
  const char* paths[] = {
      "/studies/a%0A%7B%22level%22:%22error%22%7D",
      "/studies/a%0D%0AINFO%20forged",
      "/studies/a%00b",
  };
  size_t expected_lines = 0;
  for (const char* path : paths) {
    auto r = Send(std::string("GET /dicomWeb") + path + " HTTP/1.1\r\nHost: relay\r\n\r\n");
    ASSERT_TRUE(r) << path;
    // Such a path cannot be sent, and nothing is.
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_EQ(r->body.rfind("Request failed: failed to create request: ", 0), 0u) << r->body;
    ++expected_lines;
    ASSERT_TRUE(relay_->WaitForRecord("API Request", 5s));
    const auto plain = relay_->PlainLines();
    ASSERT_EQ(plain.size(), expected_lines) << path << "\n" << relay_->Stdout();
    EXPECT_EQ(plain.back(), "Requesting URL: " + store_.Origin() + kBase + path) << path;
  }
  EXPECT_EQ(store_.RequestCount(), 0u);
}

}  // namespace
}  // namespace relay::testing
