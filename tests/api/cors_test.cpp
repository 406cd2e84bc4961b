#include "api/cors.h"

#include <gtest/gtest.h>

#include "api/test_helpers.h"
#include "server/buffered_response.h"

namespace relay::api {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

const Lines kPreflightVary = {{"Vary", "Origin"},
                              {"Vary", "Access-Control-Request-Method"},
                              {"Vary", "Access-Control-Request-Headers"}};

Lines HeaderLines(const http::Headers& headers) {
  Lines out;
  for (const auto& f : headers) out.emplace_back(f.name, f.value);
  return out;
}

Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Outcome {
  bool routed = false;
  int status = 0;
  std::string body;
  Lines headers;
};

// Runs the step with a route behind it that answers "routed".
Outcome RunStep(const std::vector<std::string>& origins, const std::string& method,
                const Lines& request_headers, const Lines& preset = {}) {
  Outcome out;
  const server::Handler route = [&out](server::ResponseWriter& w,
                                     server::Request&) -> asio::awaitable<void> {
    out.routed = true;
    w.Write(std::string_view("routed"));
    co_return;
  };
  const server::Handler step = Cors(origins)(route);
  server::Request request;
  request.method = method;
  request.path = request.raw_path = request.target = "/dicomWeb/studies";
  for (const auto& [n, v] : request_headers) request.headers.Add(n, v);
  server::BufferedResponse w;
  for (const auto& [n, v] : preset) w.header().Add(n, v);
  testing::Serve(step, w, request);
  out.status = w.status();
  out.body = w.body();
  out.headers = HeaderLines(w.headers());
  return out;
}

const std::vector<std::string> kOrigins = {"https://viewer.example.org"};

TEST(Cors, PreflightTable) {
  struct Case {
    const char* name;
    std::vector<std::string> origins;
    Lines request;
    Lines want;  // after the three Vary lines
  } cases[] = {
      {"granted",
       kOrigins,
       {{"Origin", "https://Viewer.example.org"},
        {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "content-type,x-csrf-token"}},
       {{"Access-Control-Allow-Origin", "https://Viewer.example.org"},
        {"Access-Control-Allow-Methods", "PUT"},
        {"Access-Control-Allow-Headers", "Content-Type, X-Csrf-Token"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Max-Age", "300"}}},
      {"method upper-cased, no headers asked",
       kOrigins,
       {{"Origin", "https://viewer.example.org"}, {"Access-Control-Request-Method", "delete"}},
       {{"Access-Control-Allow-Origin", "https://viewer.example.org"},
        {"Access-Control-Allow-Methods", "DELETE"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Max-Age", "300"}}},
      {"OPTIONS always allowed",
       kOrigins,
       {{"Origin", "https://viewer.example.org"}, {"Access-Control-Request-Method", "OPTIONS"}},
       {{"Access-Control-Allow-Origin", "https://viewer.example.org"},
        {"Access-Control-Allow-Methods", "OPTIONS"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Max-Age", "300"}}},
      {"all origins",
       {},
       {{"Origin", "https://elsewhere.example"}, {"Access-Control-Request-Method", "GET"}},
       {{"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Max-Age", "300"}}},
      {"PATCH refused",
       kOrigins,
       {{"Origin", "https://viewer.example.org"}, {"Access-Control-Request-Method", "PATCH"}},
       {}},
      {"HEAD refused",
       kOrigins,
       {{"Origin", "https://viewer.example.org"}, {"Access-Control-Request-Method", "HEAD"}},
       {}},
      {"header refused",
       kOrigins,
       {{"Origin", "https://viewer.example.org"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "x-requested-with"}},
       {}},
      {"no origin", kOrigins, {{"Access-Control-Request-Method", "GET"}}, {}},
      {"other origin",
       kOrigins,
       {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}},
       {}},
  };
  for (const auto& c : cases) {
    Outcome out = RunStep(c.origins, "OPTIONS", c.request);
    EXPECT_FALSE(out.routed) << c.name;
    EXPECT_EQ(out.status, 200) << c.name;
    EXPECT_EQ(out.body, "") << c.name;
    EXPECT_EQ(out.headers, Concat(kPreflightVary, c.want)) << c.name;
  }
}

TEST(Cors, PreflightAddsVaryLinesAndReplacesPermissions) {
  Outcome out =
      RunStep(kOrigins, "OPTIONS",
              {{"Origin", "https://viewer.example.org"}, {"Access-Control-Request-Method", "GET"}},
              {{"Vary", "Accept"}, {"Access-Control-Allow-Origin", "stale"}});
  EXPECT_EQ(out.headers, (Lines{{"Vary", "Accept"},
                                {"Access-Control-Allow-Origin", "https://viewer.example.org"},
                                {"Vary", "Origin"},
                                {"Vary", "Access-Control-Request-Method"},
                                {"Vary", "Access-Control-Request-Headers"},
                                {"Access-Control-Allow-Methods", "GET"},
                                {"Access-Control-Allow-Credentials", "true"},
                                {"Access-Control-Max-Age", "300"}}));
}

TEST(Cors, ActualRequestTable) {
  const Lines granted = {{"Vary", "Origin"},
                         {"Access-Control-Allow-Origin", "https://VIEWER.example.org"},
                         {"Access-Control-Expose-Headers", "Link"},
                         {"Access-Control-Allow-Credentials", "true"}};
  const Lines only_vary = {{"Vary", "Origin"}};
  const Lines from_viewer = {{"Origin", "https://VIEWER.example.org"}};
  struct Case {
    const char* name;
    std::vector<std::string> origins;
    std::string method;
    Lines request;
    Lines want;
  } cases[] = {
      {"GET granted", kOrigins, "GET", from_viewer, granted},
      {"lower-case get is upper-cased", kOrigins, "get", from_viewer, granted},
      {"OPTIONS without request method is routed", kOrigins, "OPTIONS", from_viewer, granted},
      {"lower-case options with request method is not a preflight",
       kOrigins,
       "options",
       {{"Origin", "https://VIEWER.example.org"}, {"Access-Control-Request-Method", "GET"}},
       granted},
      {"no origin", kOrigins, "GET", {}, only_vary},
      {"PATCH", kOrigins, "PATCH", from_viewer, only_vary},
      {"HEAD", kOrigins, "HEAD", from_viewer, only_vary},
      {"other origin", kOrigins, "GET", {{"Origin", "https://evil.example"}}, only_vary},
      {"all origins",
       {"*"},
       "GET",
       from_viewer,
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Expose-Headers", "Link"},
        {"Access-Control-Allow-Credentials", "true"}}},
  };
  for (const auto& c : cases) {
    Outcome out = RunStep(c.origins, c.method, c.request);
    EXPECT_TRUE(out.routed) << c.name;
    EXPECT_EQ(out.body, "routed") << c.name;
    EXPECT_EQ(out.headers, c.want) << c.name;
  }
}

}  // namespace
}  // namespace relay::api
