#include "api/handlers/dicom.h"

#include <gtest/gtest.h>

#include "api/middleware/logging.h"
#include "api/test_helpers.h"
#include "http/url.h"
#include "server/buffered_response.h"
#include "server/routing_state.h"
#include "store/fake_upstream.h"

namespace relay::api::handlers {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;
using testing::FakeBodyReader;
using testing::FakeTokenProvider;
using testing::LogCapture;
using testing::StubTransport;

constexpr std::string_view kBase =
    "https://healthcare.googleapis.com/v1/projects/p/locations/l/datasets/d/dicomStores/s/"
    "dicomWeb";

config::GoogleConfig Google() {
  config::GoogleConfig g;
  g.project_id = "p";
  g.location = "l";
  g.dataset = "d";
  g.dicom_store = "s";
  return g;
}

Lines HeaderLines(const http::Headers& headers) {
  Lines out;
  for (const auto& f : headers) out.emplace_back(f.name, f.value);
  return out;
}

http::Headers ToHeaders(const Lines& lines) {
  http::Headers out;
  for (const auto& [name, value] : lines) out.Add(name, value);
  return out;
}

// What the server and the router hand the handler for `target`.
struct Incoming {
  Incoming(std::string method, std::string_view target, std::string capture) {
    request.method = std::move(method);
    request.target = std::string(target);
    const size_t q = target.find('?');
    request.raw_path = std::string(target.substr(0, q));
    request.path = http::PathUnescape(request.raw_path).value_or(request.raw_path);
    if (q != std::string_view::npos) {
      request.has_query = true;
      request.raw_query = std::string(target.substr(q + 1));
    }
    request.remote_addr = "192.0.2.1:40000";
    routing.captures.emplace_back("*", std::move(capture));
    request.routing = &routing;
  }
  // Gives the request a body to read.
  void Body(FakeBodyReader& reader) { request.body_reader = &reader; }

  server::RoutingState routing;
  server::Request request;
};

struct Rig {
  explicit Rig(log::Level level = log::Level::kDebug, int fd = -1)
      : logs(level),
        logger(fd >= 0 ? log::Logger(level, fd) : logs.logger()),
        client(store::NewClient(tokens, Google(), transport, 0)),
        handler(NewDicomHandler(client, logger)),
        forward([this](server::ResponseWriter& w, server::Request& r) {
          return handler.ForwardRequest(w, r);
        }) {}

  // Runs `h` and returns what went to standard output meanwhile.
  std::string Serve(const server::Handler& h, server::ResponseWriter& w, server::Request& r) {
    ::testing::internal::CaptureStdout();
    testing::Serve(h, w, r);
    return ::testing::internal::GetCapturedStdout();
  }
  std::string Serve(server::ResponseWriter& w, server::Request& r) { return Serve(forward, w, r); }

  FakeTokenProvider tokens;
  StubTransport transport;
  LogCapture logs;
  log::Logger logger;
  store::Client client;
  DicomHandler handler;
  server::Handler forward;
};

TEST(DicomHandler, ForwardedPathTable) {
  struct Case {
    const char* target;
    const char* capture;
    const char* want;  // after the store's base
  } cases[] = {
      {"/dicomWeb/studies?limit=10&offset=0&includefield=StudyDescription&includefield="
       "ModalitiesInStudy",
       "studies",
       "/studies?includefield=StudyDescription&includefield=ModalitiesInStudy&limit=10&offset=0"},
      {"/dicomWeb/studies?PatientName=DOE^J*&fuzzymatching=true", "studies",
       "/studies?PatientName=DOE%5EJ%2A&fuzzymatching=true"},
      {"/dicomWeb/studies/1.2.3/series?includefield=SeriesNumber,Modality", "studies/1.2.3/series",
       "/studies/1.2.3/series?includefield=SeriesNumber%2CModality"},
      {"/dicomWeb/studies?x=%zz&y=a%20b", "studies", "/studies?y=a+b"},
      {"/dicomWeb/studies?a=1;b=2", "studies", "/studies"},
      {"/dicomWeb/studies?", "studies", "/studies"},
      {"/dicomWeb/studies?&&", "studies", "/studies"},
      {"/dicomWeb?fuzzymatching", "", "/?fuzzymatching="},
      {"/dicomWeb", "", ""},
      {"/dicomWeb/", "", "/"},
      {"/dicomWeb//", "", "//"},
      {"/dicomWeb//studies", "/studies", "/studies"},
      {"/dicomWeb/a%2Fb", "a%2Fb", "/a%2Fb"},
      {"/dicomWeb/studies/1.2.3/frames/1,2,3", "studies/1.2.3/frames/1,2,3",
       "/studies/1.2.3/frames/1,2,3"},
  };
  for (const auto& c : cases) {
    Rig s;
    Incoming in("GET", c.target, c.capture);
    server::BufferedResponse w;
    s.Serve(w, in.request);
    ASSERT_EQ(s.transport.requests.size(), 1u) << c.target;
    EXPECT_EQ(s.transport.requests[0].url, std::string(kBase) + c.want) << c.target;
    EXPECT_EQ(w.status(), 200) << c.target;
  }
}

TEST(DicomHandler, PathLeavingTheStoreIsRefused) {
  struct Case {
    const char* target;
    const char* capture;
  } cases[] = {
      {"/dicomWeb/studies/../x", "studies/../x"},
      {"/dicomWeb/..", ".."},
      {"/dicomWeb/studies/%2e%2e/x", "studies/%2e%2e/x"},
      {"/dicomWeb/a%3Fb", "a?b"},
      {"/dicomWeb/a%3fb", "a%3fb"},
      {"/dicomWeb/a%23b", "a#b"},
  };
  for (const auto& c : cases) {
    Rig s;
    Incoming in("POST", c.target, c.capture);
    FakeBodyReader reader("body");
    in.request.content_length = 4;
    in.Body(reader);
    server::BufferedResponse w;
    w.header().Add("Vary", "Origin");
    s.Serve(w, in.request);
    EXPECT_EQ(w.status(), 400) << c.target;
    EXPECT_EQ(w.body(), "Invalid path\n") << c.target;
    EXPECT_EQ(HeaderLines(w.headers()), (Lines{{"Vary", "Origin"},
                                               {"Content-Type", "text/plain; charset=utf-8"},
                                               {"X-Content-Type-Options", "nosniff"}}))
        << c.target;
    EXPECT_EQ(reader.calls, 0) << c.target;
    EXPECT_EQ(s.tokens.calls, 0) << c.target;
    EXPECT_TRUE(s.transport.requests.empty()) << c.target;
  }
}

TEST(DicomHandler, FirstValueOfEveryForwardedHeaderGoesUpstream) {
  Rig s;
  Incoming in("GET", "/dicomWeb/studies", "studies");
  auto& h = in.request.headers;
  h.Add("Accept", "application/dicom+json");
  h.Add("Accept", "multipart/related");
  h.Add("Accept-Encoding", "gzip, br");
  h.Add("Authorization", "Basic dmlld2VyOnNlY3JldA==");
  h.Add("Cookie", "session=1");
  h.Add("Origin", "https://viewer.example.org");
  h.Add("Content-Length", "0");
  h.Add("Range", "bytes=0-99");
  h.Add("Transfer-Encoding", "chunked");
  server::BufferedResponse w;
  s.Serve(w, in.request);
  ASSERT_EQ(s.transport.requests.size(), 1u);
  EXPECT_EQ(HeaderLines(s.transport.requests[0].headers),
            (Lines{{"Accept", "application/dicom+json"},
                   {"Accept-Encoding", "gzip, br"},
                   {"Authorization", "Bearer tok-123"},
                   {"Origin", "https://viewer.example.org"},
                   {"Range", "bytes=0-99"}}));
}

TEST(DicomHandler, MethodCancellationScopeAndDeadlineGoUpstream) {
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"}) {
    Rig s;
    Incoming in(method, "/dicomWeb/studies/1.2.3", "studies/1.2.3");
    asio::cancellation_signal viewer_gone;
    in.request.cancellation = viewer_gone.slot();
    in.request.write_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    server::BufferedResponse w;
    s.Serve(w, in.request);
    ASSERT_EQ(s.transport.requests.size(), 1u) << method;
    EXPECT_EQ(s.transport.requests[0].method, method);
    EXPECT_TRUE(s.transport.slots[0] == viewer_gone.slot());
    EXPECT_GT(s.transport.requests[0].timeout, std::chrono::milliseconds(0)) << method;
    EXPECT_LE(s.transport.requests[0].timeout, std::chrono::seconds(40)) << method;
  }
}

// Only the methods DICOMweb uses reach the store (names are case-sensitive, as the router's).
TEST(DicomHandler, OtherMethodsAre405WithTheAllowedList) {
  for (const char* method : {"TRACE", "CONNECT", "PATCH", "delete", "get"}) {
    Rig s;
    Incoming in(method, "/dicomWeb/studies/1.2.3", "studies/1.2.3");
    FakeBodyReader reader("body");
    in.request.content_length = 4;
    in.Body(reader);
    server::BufferedResponse w;
    w.header().Add("Vary", "Origin");
    s.Serve(w, in.request);
    EXPECT_EQ(w.status(), 405) << method;
    EXPECT_EQ(w.body(), "Method Not Allowed\n") << method;
    EXPECT_EQ(HeaderLines(w.headers()), (Lines{{"Vary", "Origin"},
                                               {"Allow", "GET, HEAD, POST, PUT, DELETE, OPTIONS"},
                                               {"Content-Type", "text/plain; charset=utf-8"},
                                               {"X-Content-Type-Options", "nosniff"}}))
        << method;
    EXPECT_EQ(reader.calls, 0) << method;
    EXPECT_EQ(s.tokens.calls, 0) << method;
    EXPECT_TRUE(s.transport.requests.empty()) << method;
  }
}

// Hop-by-hop lines and cookies stay here; what remains goes on, whatever the Connection line.
TEST(DicomHandler, HopByHopHeadersAndCookiesAreDropped) {
  struct Case {
    const char* name;
    Lines in;
    Lines forwarded;  // before the Authorization line the client adds
  } cases[] = {
      {"keep-alive and a named header",
       {{"Connection", "keep-alive, X-Foo"},
        {"X-Foo", "1"},
        {"Keep-Alive", "timeout=5"},
        {"Accept", "*/*"}},
       {{"Accept", "*/*"}}},
      {"upgrade",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Accept", "*/*"}},
       {{"Accept", "*/*"}}},
      {"named in any letter case, on several lines, with blanks",
       {{"Connection", " x-one ,,X-TWO"},
        {"Connection", "x-three"},
        {"X-One", "1"},
        {"X-Two", "2"},
        {"X-Three", "3"},
        {"X-Four", "4"}},
       {{"X-Four", "4"}}},
      {"a named end-to-end header is dropped as well",
       {{"Connection", "Accept"}, {"Accept", "*/*"}, {"Range", "bytes=0-1"}},
       {{"Range", "bytes=0-1"}}},
      {"the fixed hop-by-hop set",
       {{"Proxy-Connection", "keep-alive"},
        {"Proxy-Authorization", "Basic eDp5"},
        {"TE", "trailers"},
        {"Trailer", "Expires"},
        {"Transfer-Encoding", "chunked"},
        {"Accept", "*/*"}},
       {{"Accept", "*/*"}}},
      {"cookies", {{"Cookie", "a=1"}, {"Cookie", "b=2"}, {"Accept", "*/*"}}, {{"Accept", "*/*"}}},
      {"names that only look alike stay",
       {{"X-Connection", "close"}, {"Connection-Id", "7"}, {"Cookie2", "$Version=1"}},
       {{"X-Connection", "close"}, {"Connection-Id", "7"}, {"Cookie2", "$Version=1"}}},
  };
  for (const auto& c : cases) {
    Rig s;
    Incoming in("GET", "/dicomWeb/studies", "studies");
    for (const auto& [name, value] : c.in) in.request.headers.Add(name, value);
    server::BufferedResponse w;
    s.Serve(w, in.request);
    EXPECT_EQ(w.status(), 200) << c.name;
    ASSERT_EQ(s.transport.requests.size(), 1u) << c.name;
    Lines want = c.forwarded;
    want.emplace_back("Authorization", "Bearer tok-123");
    EXPECT_EQ(HeaderLines(s.transport.requests[0].headers), want) << c.name;
  }
}

// The store's Vary joins the service's (one line, each token once); its cross-origin lines
// never reach the viewer.
TEST(DicomHandler, StoreVaryIsMergedAndItsCrossOriginLinesDropped) {
  struct Case {
    const char* name;
    Lines service;  // set by the CORS step before the handler
    Lines store;
    Lines want;
  } cases[] = {
      {"store varies on something else",
       {{"Vary", "Origin"}},
       {{"Vary", "Accept-Encoding"}},
       {{"Vary", "Origin, Accept-Encoding"}}},
      {"tokens once, letter case ignored",
       {{"Vary", "Origin"}},
       {{"Vary", "origin, Accept,  accept , Accept-Encoding"}},
       {{"Vary", "Origin, Accept, Accept-Encoding"}}},
      {"no Vary from the store",
       {{"Vary", "Origin"}},
       {{"Etag", "\"1\""}},
       {{"Vary", "Origin"}, {"Etag", "\"1\""}}},
      {"no Vary of the service", {}, {{"Vary", "Accept"}}, {{"Vary", "Accept"}}},
      {"foreign origin reflected by the store",
       {{"Vary", "Origin"}},
       {{"Access-Control-Allow-Origin", "https://evil.example"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Expose-Headers", "*"},
        {"access-control-max-age", "600"},
        {"Content-Type", "application/dicom+json"}},
       {{"Vary", "Origin"}, {"Content-Type", "application/dicom+json"}}},
      {"the service's own cross-origin lines stay",
       {{"Vary", "Origin"}, {"Access-Control-Allow-Origin", "https://viewer.example.org"}},
       {{"Access-Control-Allow-Origin", "*"}, {"Vary", "Origin"}},
       {{"Vary", "Origin"}, {"Access-Control-Allow-Origin", "https://viewer.example.org"}}},
  };
  for (const auto& c : cases) {
    Rig s;
    s.transport.reply = [&](const upstream::Request&) {
      return upstream::Response{200, "200 OK", ToHeaders(c.store), "{}"};
    };
    Incoming in("GET", "/dicomWeb/studies", "studies");
    server::BufferedResponse w;
    for (const auto& [name, value] : c.service) w.header().Add(name, value);
    s.Serve(w, in.request);
    EXPECT_EQ(w.status(), 200) << c.name;
    EXPECT_EQ(HeaderLines(w.headers()), c.want) << c.name;
  }
}

TEST(DicomHandler, BodyTable) {
  struct Case {
    const char* name;
    std::optional<uint64_t> content_length;
    bool chunked;
    uint64_t body_limit;
    Status read_error;  // the reader fails with it
    int status;
    const char* reply;                         // reply body when the handler answers itself
    std::optional<std::string> upstream_body;  // nullopt: upstream not called
    int reads;
  } cases[] = {
      {"declared", 5, false, 0, {}, 200, "", "hello", 1},
      {"declared at the bound", 5, false, 5, {}, 200, "", "hello", 1},
      {"zero length", 0, false, 0, {}, 200, "", "", 0},
      {"no body", std::nullopt, false, 0, {}, 200, "", "", 0},
      {"chunked is read whole", std::nullopt, true, 100, {}, 200, "", "hello", 1},
      {"declared over the bound",
       6,
       false,
       5,
       {},
       413,
       "Request body too large\n",
       std::nullopt,
       0},
      {"chunked over the bound", std::nullopt, true, 5,
       Error("http: request body too large", Error::Code::kBodyTooLarge), 413,
       "Request body too large\n", std::nullopt, 1},
      {"read fails", 5, false, 0, Error("unexpected EOF"), 500, "Failed to read request body\n",
       std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Rig s;
    Incoming in("POST", "/dicomWeb/studies", "studies");
    FakeBodyReader reader =
        !c.read_error.ok() ? FakeBodyReader(c.read_error.error()) : FakeBodyReader("hello");
    in.request.content_length = c.content_length;
    in.request.chunked = c.chunked;
    in.request.body_limit = c.body_limit;
    in.Body(reader);
    server::BufferedResponse w;
    s.Serve(w, in.request);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(reader.calls, c.reads) << c.name;
    if (c.upstream_body) {
      ASSERT_EQ(s.transport.requests.size(), 1u) << c.name;
      EXPECT_EQ(s.transport.requests[0].body, *c.upstream_body) << c.name;
    } else {
      EXPECT_EQ(w.body(), c.reply) << c.name;
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(s.tokens.calls, 0) << c.name;
      EXPECT_TRUE(s.transport.requests.empty()) << c.name;
    }
    // Only a failing read is this service's own failure.
    std::vector<std::string> errors;
    for (const auto& r : s.logs.Records()) {
      if (r["level"] == "error")
        errors.push_back(r["msg"].get<std::string>() + ": " + r["error"].get<std::string>());
    }
    if (c.status == 500) {
      EXPECT_EQ(errors, std::vector<std::string>{"Failed to read request body: unexpected EOF"});
    } else {
      EXPECT_TRUE(errors.empty()) << c.name;
    }
  }
}

TEST(DicomHandler, BodiesAreNeitherCopiedOnTheWayInNorOut) {
  Rig s;
  std::string reply_body(1 << 20, 'r');
  const char* reply_data = reply_body.data();
  s.transport.reply = [&](const upstream::Request&) {
    return upstream::Response{200, "200 OK", {}, std::move(reply_body)};
  };
  Incoming in("POST", "/dicomWeb/studies", "studies");
  FakeBodyReader reader(std::string(200000, 'q'));
  in.request.content_length = 200000;
  in.Body(reader);
  // The request log and the audit step wrap the handler, as in the service.
  const server::Handler chain =
      middleware::Logger(s.logger)(middleware::AuditLog(s.logger)(s.forward));
  server::BufferedResponse w;
  s.Serve(chain, w, in.request);
  ASSERT_EQ(s.transport.requests.size(), 1u);
  EXPECT_EQ(s.transport.requests[0].body.size(), 200000u);
  EXPECT_EQ(s.transport.request_body_seen[0], reader.buffer_seen);
  EXPECT_EQ(w.body().size(), size_t{1} << 20);
  EXPECT_EQ(w.body().data(), reply_data);
}

TEST(DicomHandler, RelaysTheStoresReplyOverTheCrossOriginHeaders) {
  Rig s;
  s.transport.reply = [](const upstream::Request&) {
    return upstream::Response{404,
                              "404 Not Found",
                              {{"Content-Type", "application/json"},
                               {"Vary", "Accept-Encoding"},
                               {"access-control-allow-origin", "*"},
                               // One line per name, as the HTTPS client hands replies back
                               // (the reply assembler keeps the first value).
                               {"Link", "<first>"}},
                              "{\"error\":\"not found\"}"};
  };
  Incoming in("GET", "/dicomWeb/studies/9.9", "studies/9.9");
  server::BufferedResponse w;
  w.header().Add("Vary", "Origin");
  w.header().Set("Access-Control-Allow-Origin", "https://viewer.example.org");
  w.header().Set("Access-Control-Allow-Credentials", "true");
  s.Serve(w, in.request);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"not found\"}");
  EXPECT_EQ(HeaderLines(w.headers()),
            (Lines{{"Vary", "Origin, Accept-Encoding"},
                   {"Access-Control-Allow-Origin", "https://viewer.example.org"},
                   {"Access-Control-Allow-Credentials", "true"},
                   {"Content-Type", "application/json"},
                   {"Link", "<first>"}}));
}

TEST(DicomHandler, BodylessRepliesKeepTheDeclaredLength) {
  struct Case {
    const char* method;
    int status;
    Lines headers;
  } cases[] = {
      {"HEAD", 200, {{"Content-Length", "1234"}, {"Content-Type", "application/dicom"}}},
      {"DELETE", 204, {}},
      {"GET", 304, {{"Etag", "\"v1\""}}},
  };
  for (const auto& c : cases) {
    Rig s;
    s.transport.reply = [&](const upstream::Request&) {
      return upstream::Response{c.status, "", ToHeaders(c.headers), {}};
    };
    Incoming in(c.method, "/dicomWeb/studies/1", "studies/1");
    server::BufferedResponse w;
    s.Serve(w, in.request);
    EXPECT_EQ(w.written_status(), c.status) << c.method;
    EXPECT_TRUE(w.body().empty()) << c.method;
    EXPECT_EQ(HeaderLines(w.headers()), c.headers) << c.method;
  }
}

TEST(DicomHandler, UpstreamFailureTable) {
  struct Case {
    const char* name;
    Result<std::string> token;
    std::optional<upstream::Failure> failure;
    std::string message;
  } cases[] = {
      {"no token", Error("failed to get access token: oauth2: invalid_grant"), std::nullopt,
       "failed to get access token: failed to get access token: oauth2: invalid_grant"},
      {"unreachable", std::string("t"),
       upstream::Failure{upstream::Stage::kExchange,
                         Error("Get \"" + std::string(kBase) + "/studies\": connection refused")},
       "failed to execute request: Get \"" + std::string(kBase) + "/studies\": connection refused"},
      {"reply cut off", std::string("t"),
       upstream::Failure{upstream::Stage::kBody, Error("unexpected EOF")},
       "failed to read response body: unexpected EOF"},
  };
  for (const auto& c : cases) {
    Rig s;
    s.tokens = FakeTokenProvider(c.token);
    if (c.failure) s.transport.reply = [&](const upstream::Request&) { return *c.failure; };
    Incoming in("GET", "/dicomWeb/studies", "studies");
    server::BufferedResponse w;
    w.header().Add("Vary", "Origin");
    w.header().Set("Content-Length", "99");
    s.Serve(w, in.request);
    EXPECT_EQ(w.status(), 500) << c.name;
    EXPECT_EQ(w.body(), "Request failed: " + c.message + "\n") << c.name;
    EXPECT_EQ(HeaderLines(w.headers()), (Lines{{"Vary", "Origin"},
                                               {"Content-Type", "text/plain; charset=utf-8"},
                                               {"X-Content-Type-Options", "nosniff"}}))
        << c.name;
    auto records = s.logs.Records();
    ASSERT_EQ(records.size(), 2u) << c.name;
    EXPECT_EQ(records[1]["level"], "error");
    EXPECT_EQ(records[1]["msg"], "Request forwarding failed");
    EXPECT_EQ(records[1]["error"], c.message);
  }
}

TEST(DicomHandler, DebugRecordComesFirstAndOnlyAtDebugLevel) {
  {
    Rig s;
    Incoming in("GET", "/dicomWeb/studies/..?limit=5", "studies/..");
    server::BufferedResponse w;
    s.Serve(w, in.request);
    auto records = s.logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], "debug");
    EXPECT_EQ(records[0]["msg"], "Forwarding request");
    EXPECT_EQ(testing::FieldKeys(records[0]), (std::vector<std::string>{"path", "method", "url"}));
    EXPECT_EQ(records[0]["path"], "studies/..");
    EXPECT_EQ(records[0]["method"], "GET");
    EXPECT_EQ(records[0]["url"], "/dicomWeb/studies/..?limit=5");
  }
  {
    Rig s(log::Level::kInfo);
    Incoming in("GET", "/dicomWeb/studies", "studies");
    server::BufferedResponse w;
    s.Serve(w, in.request);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(s.logs.Text(), "");
  }
}

// The records and the trace line of one request, in the order they reached standard output,
// with the status and byte count of both access records.
TEST(DicomHandler, RecordOrderAndAccessFieldsByOutcome) {
  const std::string fail_text =
      "Request failed: failed to execute request: Get \"x\": connection reset\n";
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* capture;
    Status read_error;
    uint64_t body_limit;
    std::function<upstream::CallResult(const upstream::Request&)> reply;
    std::vector<std::string> lines;
    int status;
    size_t bytes;
  } cases[] = {
      {"relayed",
       "GET",
       "/dicomWeb/studies/?PatientName=A%20B",
       "studies",
       {},
       0,
       [](const upstream::Request&) {
         return upstream::Response{200, "", {}, "abc"};
       },
       {"Forwarding request", "Requesting URL", "DICOM Access", "API Request"},
       200,
       3},
      {"relayed HEAD",
       "HEAD",
       "/dicomWeb/studies",
       "studies",
       {},
       0,
       [](const upstream::Request&) {
         return upstream::Response{200, "", {{"Content-Length", "3"}}, {}};
       },
       {"Forwarding request", "Requesting URL", "DICOM Access", "API Request"},
       200,
       0},
      {"confinement",
       "GET",
       "/dicomWeb/a/../b",
       "a/../b",
       {},
       0,
       nullptr,
       {"Forwarding request", "DICOM Access", "API Request"},
       400,
       13},
      {"body too large",
       "POST",
       "/dicomWeb/studies",
       "studies",
       {},
       2,
       nullptr,
       {"Forwarding request", "DICOM Access", "API Request"},
       413,
       23},
      {"body unreadable",
       "POST",
       "/dicomWeb/studies",
       "studies",
       Error("unexpected EOF"),
       0,
       nullptr,
       {"Forwarding request", "Failed to read request body", "DICOM Access", "API Request"},
       500,
       28},
      {"upstream fails",
       "GET",
       "/dicomWeb/studies",
       "studies",
       {},
       0,
       [](const upstream::Request&) {
         return upstream::Failure{upstream::Stage::kExchange, Error("Get \"x\": connection reset")};
       },
       {"Forwarding request", "Requesting URL", "Request forwarding failed", "DICOM Access",
        "API Request"},
       500,
       fail_text.size()},
  };
  for (const auto& c : cases) {
    Rig s(log::Level::kDebug, 1);  // records on standard output, like the trace line
    s.transport.reply = c.reply;
    Incoming in(c.method, c.target, c.capture);
    FakeBodyReader reader =
        !c.read_error.ok() ? FakeBodyReader(c.read_error.error()) : FakeBodyReader("xyz");
    if (std::string_view(c.method) == "POST") {
      in.request.content_length = 3;
      in.request.body_limit = c.body_limit;
      in.Body(reader);
    }
    const server::Handler chain =
        middleware::Logger(s.logger)(middleware::AuditLog(s.logger)(s.forward));
    server::BufferedResponse w;
    const std::string out = s.Serve(chain, w, in.request);

    std::vector<std::string> lines;
    std::vector<nlohmann::ordered_json> records;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) {
      if (line.starts_with("Requesting URL: ")) {
        lines.push_back("Requesting URL");
        continue;
      }
      records.push_back(nlohmann::ordered_json::parse(line));
      lines.push_back(records.back()["msg"]);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    ASSERT_GE(records.size(), 2u) << c.name;
    const auto& audit = records[records.size() - 2];
    const auto& access = records.back();
    EXPECT_EQ(audit["status"], c.status) << c.name;
    EXPECT_EQ(audit["resource"], in.request.path) << c.name;
    EXPECT_EQ(access["status"], c.status) << c.name;
    EXPECT_EQ(access["bytes"], c.bytes) << c.name;
    EXPECT_EQ(access["path"], in.request.path) << c.name;
    EXPECT_EQ(access["query"], in.request.raw_query) << c.name;
    EXPECT_EQ(w.written_status(), c.status) << c.name;
  }
}

}  // namespace
}  // namespace relay::api::handlers
