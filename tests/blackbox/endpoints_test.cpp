// The endpoints and replies that never reach the store, as a client sees them on the wire, and
// the "API Request" record each leaves.
#include <gtest/gtest.h>

#include <regex>

#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/test_ca.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

// Sends raw HTTP requests to a running relay and compares status, headers and body with what a
// client should see. One relay serves a whole suite, so its port and its growing log are shared
// between tests, and a test that reads the log must pick out its own record. Replies that are
// fully predictable go through a parameter table, while tests that need several header lines, an
// unfinished request or a closed connection stand alone. The relay is stopped after the last test
// of the suite.
class Endpoints : public ::testing::Test {
 protected:
  // GoogleTest calls this once for Endpoints and again for the derived ExactReplies, which is a
  // suite of its own. The static pointers are therefore filled anew after the earlier suite has
  // deleted its objects.
  static void SetUpTestSuite() {
    dir_ = new std::string(MakeTempDir("relay-ep-"));
    std::string sa = WriteServiceAccount(*dir_, "https://127.0.0.1:1/token");
    // The two-second read timeout is what SlowHeaderIsCutAtTheReadTimeout depends on. Port 0 lets
    // the system pick a free port.
    relay_ = new Relay(Relay::Start(
        {.config_yaml =
             "server:\n  port: 0\n  read_timeout_seconds: 2\ngoogle:\n  credentials_path: " + sa +
             "\nallowed_origins: [\"https://viewer.example\"]\n",
         .env = {{"TZ", "UTC"}}}));
    port_ = relay_->port();
  }
  static void TearDownTestSuite() {
    relay_->Stop();
    delete relay_;
    delete dir_;
  }

  // A reply to HEAD carries no body whatever its headers say, so the caller has to announce such a
  // request through head.
  static std::optional<RawReply> Send(const std::string& request, bool head = false) {
    return RoundTrip(port_, request, head);
  }

  static inline std::string* dir_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline Relay* relay_ = nullptr;
};

TEST_F(Endpoints, HealthAnswersJsonWithATimestamp) {
  auto r = Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  // regex_match must cover the whole body, so the closing newline is required and nothing may
  // follow it.
  EXPECT_TRUE(std::regex_match(
      r->body, std::regex(R"(\{"status":"ok","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)")))
      << r->body;
}

// One request and its expected reply. The body is compared whole, and an empty headers or absent
// list checks nothing. The name becomes part of the test name, so it must be unique and hold only
// letters, digits or underscores.
struct Exact {
  const char* name;
  const char* request;
  int status;
  const char* body;
  std::vector<std::pair<std::string, std::string>> headers;  // must be present with that value
  std::vector<std::string> absent;
};

class ExactReplies : public Endpoints, public ::testing::WithParamInterface<Exact> {};

TEST_P(ExactReplies, OnTheWire) {
  const Exact& c = GetParam();
  // Methods are case-sensitive, so only an upper-case HEAD followed by a space counts.
  bool head = std::string_view(c.request).starts_with("HEAD ");
  auto r = Send(c.request, head);
  ASSERT_TRUE(r) << c.request;
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->body, c.body);
  for (auto& [name, value] : c.headers) EXPECT_EQ(r->Header(name), value) << name;
  for (auto& name : c.absent) EXPECT_FALSE(r->HasHeader(name)) << name;
}

// Preflight shows that an origin matches regardless of letter case and is echoed as the client
// spelled it: Viewer.example is accepted for the configured viewer.example.
// PreflightFromAnotherOrigin gets 200 even on a path without a route, but without the headers that
// would grant access.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExactReplies,
    ::testing::Values(
        Exact{"Login",
              "POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
              200,
              "{\"message\":\"Login functionality will be implemented in a future version\"}\n",
              {{"Content-Type", "application/json"}},
              {}},
        Exact{"LogoutWithSlash",
              "POST /auth/logout/ HTTP/1.1\r\nHost: x\r\n\r\n",
              200,
              "{\"message\":\"Logout functionality will be implemented in a future version\"}\n",
              {{"Content-Type", "application/json"}},
              {}},
        Exact{"NotFound",
              "GET /nosuchpath HTTP/1.1\r\nHost: x\r\n\r\n",
              404,
              "404 page not found\n",
              {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"},
               {"Vary", "Origin"}},
              {}},
        Exact{"DicomWebIsCaseSensitive",
              "GET /dicomweb/studies HTTP/1.1\r\nHost: x\r\n\r\n",
              404,
              "404 page not found\n",
              {},
              {}},
        Exact{"HeadHealth",
              "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n",
              405,
              "",
              {{"Allow", "GET"}},
              {"Content-Type"}},
        Exact{"GetLogin",
              "GET /auth/login HTTP/1.1\r\nHost: x\r\n\r\n",
              405,
              "",
              {{"Allow", "POST"}},
              {}},
        Exact{"LowerCaseMethod", "get /health HTTP/1.1\r\nHost: x\r\n\r\n", 405, "", {}, {"Allow"}},
        Exact{"UnknownMethodUnderDicomWeb",
              "PROPFIND /dicomWeb/studies HTTP/1.1\r\nHost: x\r\n\r\n",
              405,
              "",
              {},
              {"Allow"}},
        Exact{"OptionsStar", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", {}, {}},
        Exact{"MalformedEscape",
              "GET /dicomWeb/a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
              400,
              "400 Bad Request",
              {},
              {}},
        Exact{"Preflight",
              "OPTIONS /dicomWeb/studies HTTP/1.1\r\nHost: x\r\nOrigin: https://Viewer.example\r\n"
              "Access-Control-Request-Method: PUT\r\n"
              "Access-Control-Request-Headers: content-type,x-csrf-token\r\n\r\n",
              200,
              "",
              {{"Access-Control-Allow-Origin", "https://Viewer.example"},
               {"Access-Control-Allow-Methods", "PUT"},
               {"Access-Control-Allow-Headers", "Content-Type, X-Csrf-Token"},
               {"Access-Control-Allow-Credentials", "true"},
               {"Access-Control-Max-Age", "300"}},
              {}},
        Exact{"PreflightFromAnotherOrigin",
              "OPTIONS /nosuch HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n"
              "Access-Control-Request-Method: GET\r\n\r\n",
              200,
              "",
              {},
              {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Endpoints, PreflightCarriesThreeVaryLines) {
  auto r = Send(
      "OPTIONS /health HTTP/1.1\r\nHost: x\r\nOrigin: https://viewer.example\r\n"
      "Access-Control-Request-Method: GET\r\n\r\n");
  ASSERT_TRUE(r);
  std::vector<std::string> want = {"Origin", "Access-Control-Request-Method",
                                   "Access-Control-Request-Headers"};
  // Compares separate header lines in order, so one line joining the three names with commas would
  // fail.
  EXPECT_EQ(r->HeaderValues("Vary"), want);
}

TEST_F(Endpoints, HugeHeaderIs431) {
  // The value alone is 1048576 + 8192 = 1056768 bytes, which puts the header past 1 MiB.
  std::string request =
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1024 * 1024 + 8192, 'a') +
      "\r\n\r\n";
  auto conn = RawConnection::Connect(port_);
  ASSERT_TRUE(conn);
  // The result of the send is not checked, since the relay may answer and close before it has
  // taken the whole request.
  conn->Send(request);
  auto r = conn->ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

TEST_F(Endpoints, MalformedRequestLineIs400AndClosed) {
  auto conn = RawConnection::Connect(port_);
  ASSERT_TRUE(conn);
  conn->Send("NOT A REQUEST\r\n\r\n");
  auto r = conn->ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // After a malformed request line there is no reliable start for a next request, so the
  // connection must not stay open.
  EXPECT_TRUE(conn->WaitForClose(2s));
}

TEST_F(Endpoints, SlowHeaderIsCutAtTheReadTimeout) {
  auto conn = RawConnection::Connect(port_);
  ASSERT_TRUE(conn);
  // Without the blank line the header never ends. The relay has to close at its two-second limit,
  // and the six-second wait leaves room for a slow machine.
  conn->Send("GET /health HTTP/1.1\r\nHost: x\r\n");  // never finished
  EXPECT_TRUE(conn->WaitForClose(6s));
}

TEST_F(Endpoints, ApiRequestRecord) {
  auto r = Send(
      "GET /nosuchpath/?a=%20b HTTP/1.1\r\nHost: x\r\nX-Real-IP: 203.0.113.9\r\n"
      "User-Agent: probe/1\r\n\r\n");
  ASSERT_TRUE(r);
  ASSERT_TRUE(relay_->WaitForRecord("API Request", 5s));
  nlohmann::json found;
  // Other tests of the suite leave records of the same kind, so the path selects this one. If none
  // matches, found stays null and the assertion below prints the output.
  for (auto& rec : relay_->Records("API Request")) {
    if (rec.value("path", "") == "/nosuchpath/") found = rec;
  }
  ASSERT_FALSE(found.is_null()) << relay_->Stdout();
  std::vector<std::string> keys;
  for (auto it = found.begin(); it != found.end(); ++it) keys.push_back(it.key());
  // nlohmann::json sorts keys; the order on the line is checked below on the raw text.
  EXPECT_EQ(found["method"], "GET");
  // The query is logged as it was sent, with %20 left undecoded.
  EXPECT_EQ(found["query"], "a=%20b");
  EXPECT_EQ(found["status"], 404);
  // The address comes from X-Real-IP, not from the loopback connection.
  EXPECT_EQ(found["ip"], "203.0.113.9");
  EXPECT_EQ(found["user-agent"], "probe/1");
  // The body "404 page not found" has 18 characters, and its newline makes 19.
  EXPECT_EQ(found["bytes"], 19);
  std::string out = relay_->Stdout();
  // Matching the raw line pins the field order, which parsed JSON would lose, and requires latency
  // to be an unquoted integer.
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(R"(\{"level":"info","time":"[^"]+Z","caller":"[^"]+:\d+","msg":"API Request",)"
                 R"("method":"GET","path":"/nosuchpath/","query":"a=%20b","status":404,)"
                 R"("latency":\d+,"ip":"203.0.113.9","user-agent":"probe/1","bytes":19,)"
                 R"("request_id":"[0-9a-f]{32}"\})")))
      << out;
}

}  // namespace
}  // namespace relay::testing
