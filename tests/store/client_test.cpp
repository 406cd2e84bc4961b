#include "store/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "api/test_helpers.h"
#include "store/fake_upstream.h"

namespace relay::store {
namespace {

using Lines = http::Headers;
using testing::FakeTokenProvider;
using testing::StubTransport;

constexpr std::string_view kBase =
    "https://healthcare.googleapis.com/v1/projects/proj/locations/us-central1/datasets/ds/"
    "dicomStores/store/dicomWeb";

config::GoogleConfig Google() {
  config::GoogleConfig g;
  g.project_id = "proj";
  g.location = "us-central1";
  g.dataset = "ds";
  g.dicom_store = "store";
  g.credentials_path = "/nonexistent/credentials.json";
  return g;
}

struct Call {
  Result<Response> result;
  std::string stdout_text;
};

using Clock = std::chrono::steady_clock;

Call Forward(const Client& client, std::string_view method, std::string_view path,
             http::Headers headers = {}, std::string body = {}, asio::cancellation_slot ctx = {},
             Clock::time_point deadline = Clock::time_point::max()) {
  ::testing::internal::CaptureStdout();
  Result<Response> result = testing::RunSync(
      client.ForwardRequest(ctx, deadline, method, path, std::move(headers), std::move(body)));
  return Call{std::move(result), ::testing::internal::GetCapturedStdout()};
}

TEST(Client, UrlJoinTable) {
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"", std::string(kBase)},
      {"studies", std::string(kBase) + "/studies"},
      {"/studies", std::string(kBase) + "/studies"},
      {"/", std::string(kBase) + "/"},
      {"//studies", std::string(kBase) + "//studies"},
      {"?limit=10", std::string(kBase) + "/?limit=10"},
      {"/studies?limit=25", std::string(kBase) + "/studies?limit=25"},
      {"studies/1.2.3/series", std::string(kBase) + "/studies/1.2.3/series"},
  };
  FakeTokenProvider tokens;
  StubTransport transport;
  const Client client = NewClient(tokens, Google(), transport, 0);
  for (const auto& c : cases) {
    Call call = Forward(client, "GET", c.path);
    ASSERT_TRUE(call.result.ok()) << c.path;
    EXPECT_EQ(transport.requests.back().url, c.want) << c.path;
    EXPECT_EQ(call.stdout_text, "Requesting URL: " + c.want + "\n") << c.path;
    EXPECT_EQ(client.Url(c.path), c.want);
  }
}

TEST(Client, EndpointAndIdentifiersAsConfigured) {
  struct Case {
    const char* endpoint;
    const char* project;
    std::string want;
  } cases[] = {
      {"https://127.0.0.1:8443", "p",
       "https://127.0.0.1:8443/v1/projects/p/locations/us-central1/datasets/ds/dicomStores/store/"
       "dicomWeb/studies"},
      {"https://127.0.0.1:8443/", "p",
       "https://127.0.0.1:8443/v1/projects/p/locations/us-central1/datasets/ds/dicomStores/store/"
       "dicomWeb/studies"},
      // Identifiers go in verbatim, an empty one as an empty segment.
      {"", "",
       "https://healthcare.googleapis.com/v1/projects//locations/us-central1/datasets/ds/"
       "dicomStores/store/dicomWeb/studies"},
      {"", "a b/c",
       "https://healthcare.googleapis.com/v1/projects/a b/c/locations/us-central1/datasets/ds/"
       "dicomStores/store/dicomWeb/studies"},
  };
  for (const auto& c : cases) {
    config::GoogleConfig g = Google();
    g.api_endpoint = c.endpoint;
    g.project_id = c.project;
    FakeTokenProvider tokens;
    StubTransport transport;
    const Client client = NewClient(tokens, g, transport, 0);
    Call call = Forward(client, "GET", "studies");
    ASSERT_EQ(transport.requests.size(), 1u);
    EXPECT_EQ(transport.requests[0].url, c.want);
  }
}

TEST(Client, SendsMethodBodyHeadersAndBearerToken) {
  FakeTokenProvider tokens;
  StubTransport transport;
  const Client client = NewClient(tokens, Google(), transport, 12345);
  asio::cancellation_signal viewer_gone;
  std::string body(100000, 'd');
  const char* body_data = body.data();
  // One line per name, as the handler forwards them (it keeps the first value of a name).
  const std::string long_value(200, 'v');
  http::Headers headers = {{"Accept", "application/dicom+json"},
                           {"Host", "viewer.example"},
                           {"Content-Length", "5"},
                           {"Authorization", "Basic dmlld2VyOnNlY3JldA=="},
                           {"Cookie", "b=2"},
                           {"x-custom-header", long_value}};
  const char* value_data = headers.Get("X-Custom-Header").data();
  Call call =
      Forward(client, "Post", "studies", std::move(headers), std::move(body), viewer_gone.slot());
  ASSERT_TRUE(call.result.ok());
  ASSERT_EQ(transport.requests.size(), 1u);
  const upstream::Request& sent = transport.requests[0];
  EXPECT_EQ(sent.method, "Post");
  EXPECT_EQ(sent.body.size(), 100000u);
  EXPECT_EQ(transport.request_body_seen[0], body_data);  // moved, not copied
  EXPECT_EQ(sent.max_body_bytes, 12345u);
  EXPECT_TRUE(transport.slots[0] == viewer_gone.slot());
  // Host and Content-Length are left out; the bearer token takes the place of Authorization.
  EXPECT_EQ(sent.headers, (Lines{{"Accept", "application/dicom+json"},
                                 {"Authorization", "Bearer tok-123"},
                                 {"Cookie", "b=2"},
                                 {"X-Custom-Header", long_value}}));
  EXPECT_EQ(sent.headers.Get("X-Custom-Header").data(), value_data);  // moved, not copied
  // Without a line of the viewer's, the token is added last, in canonical form.
  Call no_auth = Forward(client, "GET", "studies", {{"accept", "*/*"}});
  ASSERT_TRUE(no_auth.result.ok());
  ASSERT_EQ(transport.requests.size(), 2u);
  EXPECT_EQ(transport.requests[1].headers,
            (Lines{{"Accept", "*/*"}, {"Authorization", "Bearer tok-123"}}));
  EXPECT_EQ(transport.requests[1].headers.begin()->name, "Accept");
}

TEST(Client, AddsAuthorizationAndDefaultsTheMethod) {
  FakeTokenProvider tokens;
  StubTransport transport;
  const Client client = NewClient(tokens, Google(), transport, 0);
  Call call = Forward(client, "", "studies", {{"Accept", "*/*"}});
  ASSERT_TRUE(call.result.ok());
  const upstream::Request& sent = transport.requests.at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.max_body_bytes, uint64_t{1} << 30);
  EXPECT_EQ(sent.headers, (Lines{{"Accept", "*/*"}, {"Authorization", "Bearer tok-123"}}));
}

TEST(Client, TokenFailureSendsNothingAndPrintsNothing) {
  FakeTokenProvider tokens(Error("failed to get access token: oauth2: cannot fetch token"));
  StubTransport transport;
  const Client client = NewClient(tokens, Google(), transport, 0);
  Call call = Forward(client, "GET", "studies");
  ASSERT_FALSE(call.result.ok());
  EXPECT_EQ(call.result.error().message(),
            "failed to get access token: failed to get access token: oauth2: cannot fetch token");
  EXPECT_EQ(call.stdout_text, "");
  EXPECT_TRUE(transport.requests.empty());
}

TEST(Client, FailurePrefixesByStage) {
  struct Case {
    upstream::Stage stage;
    Error cause;
    const char* want;
  } cases[] = {
      {upstream::Stage::kCreate, Error("net/http: invalid method \"G T\""),
       "failed to create request: net/http: invalid method \"G T\""},
      {upstream::Stage::kExchange, Error("Get \"https://x/\": connection refused"),
       "failed to execute request: Get \"https://x/\": connection refused"},
      {upstream::Stage::kExchange,
       Error("Get \"https://x/\": context canceled", Error::Code::kCanceled),
       "failed to execute request: Get \"https://x/\": context canceled"},
      {upstream::Stage::kBody, Error("unexpected EOF"),
       "failed to read response body: unexpected EOF"},
  };
  for (const auto& c : cases) {
    FakeTokenProvider tokens;
    StubTransport transport;
    transport.reply = [&](const upstream::Request&) { return upstream::Failure{c.stage, c.cause}; };
    const Client client = NewClient(tokens, Google(), transport, 0);
    Call call = Forward(client, "GET", "studies");
    ASSERT_FALSE(call.result.ok()) << c.want;
    EXPECT_EQ(call.result.error().message(), c.want);
    EXPECT_EQ(call.result.error().code(), c.cause.code()) << c.want;
    // The trace line comes before the request is built, so every stage shows it.
    EXPECT_EQ(call.stdout_text, "Requesting URL: " + std::string(kBase) + "/studies\n");
  }
}

TEST(Client, ReplyOfAnyStatusIsAResult) {
  FakeTokenProvider tokens;
  StubTransport transport;
  std::string big(1 << 20, 'b');
  const char* big_data = big.data();
  // The HTTPS client's reply headers: one line per name, the first value, no hop-by-hop
  // lines (ReplyAssembler.StoreReplyLines shows how they come to be).
  const std::string long_link(300, 'l');
  transport.reply = [&](const upstream::Request&) {
    return upstream::Response{
        503,
        "503 Service Unavailable",
        {{"Link", long_link}, {"Content-Type", "application/dicom+json"}, {"X-Goog-Trace", "t"}},
        std::move(big)};
  };
  const char* link_data = nullptr;
  transport.reply = [inner = std::move(transport.reply), &link_data](const upstream::Request& r) {
    upstream::CallResult out = inner(r);
    link_data = out.value().headers.Get("Link").data();
    return out;
  };
  const Client client = NewClient(tokens, Google(), transport, 0);
  Call call = Forward(client, "GET", "studies");
  ASSERT_TRUE(call.result.ok());
  const Response& r = *call.result;
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers, (Lines{{"Link", long_link},
                              {"Content-Type", "application/dicom+json"},
                              {"X-Goog-Trace", "t"}}));
  EXPECT_EQ(r.headers.Get("Link").data(), link_data);  // handed over, not copied
  EXPECT_EQ(r.body.size(), size_t{1} << 20);
  EXPECT_EQ(r.body.data(), big_data);  // handed over, not copied
}

TEST(Client, NotModifiedHasAnEmptyBody) {
  FakeTokenProvider tokens;
  StubTransport transport;
  transport.reply = [](const upstream::Request&) {
    return upstream::Response{304, "304 Not Modified", {{"Etag", "\"x\""}}, {}};
  };
  const Client client = NewClient(tokens, Google(), transport, 0);
  Call call = Forward(client, "GET", "studies", {{"If-None-Match", "\"x\""}});
  ASSERT_TRUE(call.result.ok());
  EXPECT_EQ(call.result->status, 304);
  EXPECT_EQ(call.result->body, "");
  EXPECT_EQ(call.result->headers, (Lines{{"Etag", "\"x\""}}));
}

// Every call has an end: the configured time-out (an hour when none is set), shortened to the
// request's write deadline when that comes first.
TEST(Client, CallTimeoutTable) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    int64_t configured_seconds;
    std::optional<Clock::duration> deadline_in;  // nullopt: no deadline
    milliseconds at_least;
    milliseconds at_most;
  } cases[] = {
      {"default", 0, std::nullopt, seconds(3600), seconds(3600)},
      {"configured", 7, std::nullopt, seconds(7), seconds(7)},
      {"deadline later than the time-out", 7, std::chrono::hours(2), seconds(7), seconds(7)},
      {"deadline sooner than the default", 0, seconds(30), seconds(1), seconds(30)},
      {"deadline sooner than the time-out", 60, seconds(30), seconds(1), seconds(30)},
      {"deadline passed", 60, -seconds(5), milliseconds(1), milliseconds(1)},
  };
  for (const auto& c : cases) {
    config::GoogleConfig g = Google();
    g.request_timeout_seconds = c.configured_seconds;
    FakeTokenProvider tokens;
    StubTransport transport;
    const Client client = NewClient(tokens, g, transport, 0);
    const Clock::time_point deadline =
        c.deadline_in ? Clock::now() + *c.deadline_in : Clock::time_point::max();
    Call call = Forward(client, "GET", "studies", {}, {}, {}, deadline);
    ASSERT_TRUE(call.result.ok()) << c.name;
    ASSERT_EQ(transport.requests.size(), 1u) << c.name;
    EXPECT_GE(transport.requests[0].timeout, c.at_least) << c.name;
    EXPECT_LE(transport.requests[0].timeout, c.at_most) << c.name;
  }
}

// The trace line stays one line whatever the path holds: the path is written in the escaped
// form it takes on the wire.
TEST(Client, TraceLineCarriesNoRawControlByte) {
  struct Case {
    std::string path;
    std::string logged;
  } cases[] = {
      {"studies/a\nINFO forged", "studies/a%0AINFO%20forged"},
      {"studies/a\r\nb", "studies/a%0D%0Ab"},
      {std::string("studies/a\0b", 11), "studies/a%00b"},
      {"studies/\x7f\x1b[31m", "studies/%7F%1B%5B31m"},
      {"studies/a\n{\"level\":1}", "studies/a%0A%7B%22level%22:1%7D"},
      {"studies/a b?x=1 2\n", "studies/a%20b?x=1%202%0A"},
      {"studies/caf\xc3\xa9", "studies/caf%C3%A9"},
      {"studies/1.2.3?limit=10&includefield=a%2Cb", "studies/1.2.3?limit=10&includefield=a%2Cb"},
      {"studies/a%2Fb/1.2", "studies/a%2Fb/1.2"},
  };
  for (const auto& c : cases) {
    FakeTokenProvider tokens;
    StubTransport transport;
    const Client client = NewClient(tokens, Google(), transport, 0);
    Call call = Forward(client, "GET", c.path);
    EXPECT_EQ(call.stdout_text, "Requesting URL: " + std::string(kBase) + "/" + c.logged + "\n")
        << c.logged;
    // What is sent is not changed by the log's form.
    ASSERT_EQ(transport.requests.size(), 1u);
    EXPECT_EQ(transport.requests[0].url, std::string(kBase) + "/" + c.path) << c.logged;
  }
}

}  // namespace
}  // namespace relay::store
