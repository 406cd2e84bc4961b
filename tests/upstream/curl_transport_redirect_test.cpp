/*
 * Checks how the transport follows redirects: which replies it follows, what the next request
 * carries, how a Location is resolved, and where it stops. Each test gives a local TlsServer a
 * responder that maps request targets to redirects, makes a call with TestClient, and then reads
 * the server's recorded requests, one for each hop in the order they came. Headers, bodies and
 * origins are judged from that record, since the caller sees only the last reply or an error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tls_server.h"
#include "upstream/curl_transport.h"
#include "upstream/test_client.h"

namespace relay::upstream {
namespace {

using relay::testing::RecordedRequest;
using relay::testing::Reply;
using relay::testing::TlsServer;
using relay::testing::TlsServerOptions;
using testing::MakeRequest;
using testing::TestClient;

// Answers "/to/<status>" with that redirect to "/final" and everything else with 200.
Reply RedirectOnce(const RecordedRequest& r) {
  // For "/to/301", substr(4) gives "301".
  if (r.target.starts_with("/to/")) return Reply::Redirect(std::stoi(r.target.substr(4)), "/final");
  return Reply::Text(200, "final for " + r.method);
}

TEST(CurlTransportRedirects, MethodBodyAndHeadersOfTheFollowUp) {
  TlsServer server;
  server.SetResponder(RedirectOnce);
  TestClient client;
  // The next_ fields describe the request that follows the redirect.
  struct Case {
    int status;
    const char* method;
    std::string body;
    const char* next_method;
    bool next_has_body;
  };
  // 301, 302 and 303 turn the method into GET and drop the body, for PUT and DELETE as well as
  // POST, but HEAD stays HEAD. 307 and 308 repeat both method and body.
  const Case cases[] = {
      {301, "POST", "payload", "GET", false},   {302, "PUT", "payload", "GET", false},
      {303, "DELETE", "payload", "GET", false}, {303, "HEAD", "", "HEAD", false},
      {301, "GET", "", "GET", false},           {307, "POST", "payload", "POST", true},
      {308, "PUT", "payload", "PUT", true},     {307, "PATCH", "", "PATCH", false},
  };
  for (const auto& c : cases) {
    // The server keeps its record across the cases, so each one is measured from the count before
    // it: one request for the redirect and one for the follow-up.
    size_t before = server.RequestCount();
    CallResult out =
        client.Do(MakeRequest(c.method, server.Url("/to/" + std::to_string(c.status)), c.body,
                              {{"X-Custom", "kept"},
                               {"Authorization", "Bearer t"},
                               {"Content-Type", "application/json"}}));
    ASSERT_TRUE(out.ok()) << c.status << " " << c.method << ": " << out.error().error.message();
    EXPECT_EQ(out.value().status, 200);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    const RecordedRequest& next = requests.back();
    EXPECT_EQ(next.target, "/final");
    EXPECT_EQ(next.method, c.next_method) << c.status << " " << c.method;
    EXPECT_EQ(next.body, c.next_has_body ? c.body : "") << c.status << " " << c.method;
    // An empty PATCH still announces Content-Length: 0, as it would without a redirect, while a
    // follow-up GET or HEAD has no such header.
    bool expect_length = c.next_has_body || std::string_view(c.next_method) == "PATCH";
    EXPECT_EQ(next.Has("Content-Length"), expect_length) << c.status << " " << c.method;
    if (c.next_has_body) {
      EXPECT_EQ(next.Header("Content-Length"), std::to_string(c.body.size()));
    }
    // Same host: everything the caller sent is repeated, and the previous URL is the Referer.
    EXPECT_EQ(next.Header("X-Custom"), "kept");
    EXPECT_EQ(next.Header("Authorization"), "Bearer t");
    // Content-Type is repeated even where the body was dropped, as after a 301 to a POST.
    EXPECT_EQ(next.Header("Content-Type"), "application/json");
    EXPECT_EQ(next.Header("Referer"), server.Url("/to/" + std::to_string(c.status)));
  }
}

TEST(CurlTransportRedirects, RepliesThatAreNotFollowed) {
  TlsServer server;
  // 300 and 305 come with a Location and still are not followed; a 302 without a Location has
  // nowhere to go. In each case the reply itself is the result.
  server.SetResponder([](const RecordedRequest& r) {
    if (r.target == "/no-location") return Reply::Text(302, "nowhere");
    if (r.target == "/not-modified") return Reply::Text(304, "");
    if (r.target == "/multiple") return Reply::Redirect(300, "/final");
    if (r.target == "/use-proxy") return Reply::Redirect(305, "/final");
    return Reply::Text(200, "final");
  });
  TestClient client;
  struct Case {
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"/no-location", 302}, Case{"/not-modified", 304},
                        Case{"/multiple", 300}, Case{"/use-proxy", 305}}) {
    CallResult out = client.Get(server.Url(c.path));
    ASSERT_TRUE(out.ok()) << c.path;
    EXPECT_EQ(out.value().status, c.status);
  }
  // Four paths, one request each: nothing went to /final. The count is taken before the extra call
  // below.
  EXPECT_EQ(server.RequestCount(), 4u);
  CallResult not_modified = client.Get(server.Url("/not-modified"));
  EXPECT_EQ(not_modified.value().body, "");
}

TEST(CurlTransportRedirects, RelativeLocationsResolveAgainstTheCurrentUrl) {
  TlsServer server;
  // Each hop uses another kind of reference. From /a/b/rel, "next?x=1" gives /a/b/next?x=1;
  // "../up/./here" then gives /a/up/here with its dot segments removed; "//host:port/abs" keeps
  // the https scheme; "?only=query" keeps the path /abs.
  server.SetResponder([&](const RecordedRequest& r) {
    if (r.target == "/a/b/rel") return Reply::Redirect(302, "next?x=1");
    if (r.target == "/a/b/next?x=1") return Reply::Redirect(302, "../up/./here");
    if (r.target == "/a/up/here") {
      return Reply::Redirect(302, "//127.0.0.1:" + std::to_string(server.port()) + "/abs");
    }
    if (r.target == "/abs") return Reply::Redirect(302, "?only=query");
    return Reply::Text(200, "at " + r.target);
  });
  TestClient client;
  CallResult out = client.Get(server.Url("/a/b/rel"));
  ASSERT_TRUE(out.ok()) << out.error().error.message();
  EXPECT_EQ(out.value().body, "at /abs?only=query");
  auto requests = server.Requests();
  // Four redirects and the final reply. Index 2 is /a/up/here, whose predecessor was
  // /a/b/next?x=1.
  ASSERT_EQ(requests.size(), 5u);
  // The previous URL without its query.
  EXPECT_EQ(requests[2].Header("Referer"), server.Url("/a/b/next"));
}

TEST(CurlTransportRedirects, CredentialsStayWithTheFirstOrigin) {
  // An origin is scheme, host and port. The three servers and the localhost name below let the
  // test change one of these at a time.
  TlsServer server;
  TlsServer other_port;
  TlsServer plain(relay::testing::TestCa::Shared(), TlsServerOptions{.tls = false, .cert = {}});
  // The same server and port under another name: it counts as another origin although it is the
  // same process.
  const std::string other = server.Origin("localhost");
  server.SetResponder([&](const RecordedRequest& r) {
    if (r.target == "/start") return Reply::Redirect(307, "/same-host");
    if (r.target == "/same-host") return Reply::Redirect(307, other + "/other-host");
    if (r.target == "/other-host") return Reply::Redirect(307, server.Url("/back"));
    if (r.target == "/to-port") return Reply::Redirect(307, other_port.Url("/landed"));
    if (r.target == "/to-plain") return Reply::Redirect(307, plain.Url("/landed"));
    if (r.target == "/body-to-port") return Reply::Redirect(308, other_port.Url("/landed"));
    if (r.target == "/body-to-plain") return Reply::Redirect(307, plain.Url("/landed"));
    if (r.target == "/body-to-self") return Reply::Redirect(307, "/landed");
    return Reply::Text(200, "done");
  });
  other_port.SetResponder([](const RecordedRequest&) { return Reply::Text(200, "elsewhere"); });
  plain.SetResponder([](const RecordedRequest&) { return Reply::Text(200, "plain"); });
  TestClient client;
  // Four headers that must stay with the first origin and one, X-Other, that goes everywhere.
  http::Headers headers = {{"Authorization", "Bearer secret"},
                           {"Cookie", "a=1"},
                           {"Cookie2", "b=2"},
                           {"Www-Authenticate", "x"},
                           {"X-Other", "kept"}};
  // Adds up the four headers: 4 means each arrived once, 0 that none did.
  auto sensitive = [](const RecordedRequest& r) {
    return r.Count("Authorization") + r.Count("Cookie") + r.Count("Cookie2") +
           r.Count("Www-Authenticate");
  };

  CallResult out = client.Do(MakeRequest("GET", server.Url("/start"), "", headers));
  ASSERT_TRUE(out.ok()) << out.error().error.message();
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(sensitive(requests[0]), 4u);
  EXPECT_EQ(sensitive(requests[1]), 4u);  // same origin
  // Host follows the new URL instead of being carried over from the first request.
  EXPECT_EQ(requests[2].Header("Host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(sensitive(requests[2]), 0u);  // another host
  EXPECT_EQ(sensitive(requests[3]), 0u);  // and every hop after it, back home too
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("X-Other"), "kept");
    EXPECT_EQ(r.method, "GET");
  }

  // The same host on another port, or over plain http: another origin.
  for (const char* path : {"/to-port", "/to-plain"}) {
    CallResult moved = client.Do(MakeRequest("GET", server.Url(path), "", headers));
    ASSERT_TRUE(moved.ok()) << path << ": " << moved.error().error.message();
    // The last request at this server is the one that was answered with the redirect, so it still
    // has the credentials; the hop after it landed on the other server.
    EXPECT_EQ(sensitive(server.Requests().back()), 4u) << path;
  }
  ASSERT_EQ(other_port.RequestCount(), 1u);
  EXPECT_EQ(sensitive(other_port.Requests().back()), 0u);
  EXPECT_EQ(other_port.Requests().back().Header("X-Other"), "kept");
  ASSERT_EQ(plain.RequestCount(), 1u);
  EXPECT_EQ(sensitive(plain.Requests().back()), 0u);
  // The step from https to http also drops the Referer.
  EXPECT_FALSE(plain.Requests().back().Has("Referer"));

  // A body repeated by 307/308 stays within the first origin: elsewhere the call ends, and
  // nothing is sent there.
  struct BodyCase {
    const char* path;
    int status;
    std::string target;
  };
  // These two redirects keep the method and so would repeat the body, one to another port and one
  // to plain http.
  const BodyCase body_cases[] = {{"/body-to-port", 308, other_port.Url("/landed")},
                                 {"/body-to-plain", 307, plain.Url("/landed")}};
  for (const auto& c : body_cases) {
    CallResult refused = client.Do(MakeRequest("POST", server.Url(c.path), "body", headers));
    ASSERT_FALSE(refused.ok()) << c.path;
    EXPECT_EQ(refused.error().stage, Stage::kExchange);
    // The message names the URL that sent the redirect, the status and the refused target, so the
    // caller can see which hop ended the call.
    EXPECT_EQ(refused.error().error.message(),
              "Post \"" + server.Url(c.path) + "\": not following the " + std::to_string(c.status) +
                  " redirect to \"" + c.target +
                  "\": the request body is not sent to another origin");
  }
  // Still 1 each, from the GET calls above: neither refused POST reached its target.
  EXPECT_EQ(other_port.RequestCount(), 1u);
  EXPECT_EQ(plain.RequestCount(), 1u);

  // The counterpart: within the same origin a 307 repeats method, body and credentials.
  CallResult kept = client.Do(MakeRequest("POST", server.Url("/body-to-self"), "body", headers));
  ASSERT_TRUE(kept.ok()) << kept.error().error.message();
  // Taken by value, so it does not depend on the list that Requests() returns.
  const RecordedRequest landed = server.Requests().back();
  EXPECT_EQ(landed.target, "/landed");
  EXPECT_EQ(landed.method, "POST");
  EXPECT_EQ(landed.body, "body");
  EXPECT_EQ(sensitive(landed), 4u);
}

TEST(CurlTransportRedirects, RefererRules) {
  TlsServer server;
  TlsServer plain(relay::testing::TestCa::Shared(), TlsServerOptions{.tls = false, .cert = {}});
  server.SetResponder([&](const RecordedRequest& r) {
    if (r.target == "/to-plain") return Reply::Redirect(302, plain.Url("/landed"));
    if (r.target == "/to-secure") return Reply::Redirect(302, "/landed");
    return Reply::Text(200, "ok");
  });
  TestClient client;

  ASSERT_TRUE(client.Get(server.Url("/to-plain")).ok());
  EXPECT_FALSE(plain.Requests().back().Has("Referer"));  // https -> http: none

  // A Referer set by the caller is sent even on the step from https to http, where the transport's
  // own would be left out.
  ASSERT_TRUE(
      client.Do(MakeRequest("GET", server.Url("/to-plain"), "", {{"Referer", "https://viewer/"}}))
          .ok());
  EXPECT_EQ(plain.Requests().back().Header("Referer"), "https://viewer/");  // the caller's own

  ASSERT_TRUE(
      client.Do(MakeRequest("GET", server.Url("/to-secure"), "", {{"Referer", "https://viewer/"}}))
          .ok());
  EXPECT_EQ(server.Requests().back().Header("Referer"), "https://viewer/");
  // The caller's value takes the place of the generated one; it is not sent next to it.
  EXPECT_EQ(server.Requests().back().Count("Referer"), 1u);
}

TEST(CurlTransportRedirects, AtMostTenRequests) {
  TlsServer server;
  // "/hop/<n>" redirects to "/hop/<n+1>" until <n> reaches the limit in the query.
  server.SetResponder([](const RecordedRequest& r) {
    // For "/hop/10?11" q is 7, so substr(5, 2) gives "10" and the rest after the question mark
    // gives 11.
    size_t q = r.target.find('?');
    int n = std::stoi(r.target.substr(5, q - 5));
    int last = std::stoi(r.target.substr(q + 1));
    if (n == last) return Reply::Text(200, "arrived at " + std::to_string(n));
    return Reply::Redirect(302, "/hop/" + std::to_string(n + 1) + "?" + std::to_string(last));
  });
  TestClient client;

  // Nine redirects: ten requests, all made.
  CallResult nine = client.Get(server.Url("/hop/1?10"));
  ASSERT_TRUE(nine.ok()) << nine.error().error.message();
  EXPECT_EQ(nine.value().body, "arrived at 10");
  // /hop/1 to /hop/10, the last of which answers 200.
  EXPECT_EQ(server.RequestCount(), 10u);

  // A tenth redirect is not followed.
  CallResult ten = client.Get(server.Url("/hop/1?11"));
  ASSERT_FALSE(ten.ok());
  EXPECT_EQ(ten.error().stage, Stage::kExchange);
  // /hop/10 is the tenth request and its redirect is the one refused, so the message names the
  // target that was not requested, as written in the Location.
  EXPECT_EQ(ten.error().error.message(), R"(Get "/hop/11?11": stopped after 10 redirects)");
  // 10 from the first call and 10 from this one: /hop/11 was never asked for.
  EXPECT_EQ(server.RequestCount(), 20u);
}

TEST(CurlTransportRedirects, UnusableLocations) {
  TlsServer server;
  server.SetResponder([](const RecordedRequest& r) {
    if (r.target == "/bad-escape") return Reply::Redirect(301, "/x%zz");
    if (r.target == "/ftp") return Reply::Redirect(301, "ftp://127.0.0.1/file");
    return Reply::Text(200, "ok");
  });
  TestClient client;
  CallResult bad = client.Get(server.Url("/bad-escape"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().stage, Stage::kExchange);
  // When the Location cannot be parsed there is no new URL to name, so the message gives the URL
  // that sent it. An unsupported scheme, as in the next case, is reported with the target instead.
  EXPECT_EQ(
      bad.error().error.message(),
      "Get \"" + server.Url("/bad-escape") +
          R"(": failed to parse Location header "/x%zz": parse "/x%zz": invalid URL escape "%zz")");
  CallResult ftp = client.Do(MakeRequest("PUT", server.Url("/ftp"), "b"));
  ASSERT_FALSE(ftp.ok());
  // The message keeps the caller's method, Put, although following a 301 would have turned the
  // request into a GET.
  EXPECT_EQ(ftp.error().error.message(),
            R"(Put "ftp://127.0.0.1/file": unsupported protocol scheme "ftp")");
}

TEST(CurlTransportRedirects, LargeRedirectBodiesDoNotMatter) {
  TlsServer server;
  server.SetResponder([](const RecordedRequest& r) {
    if (r.target == "/big") {
      Reply reply = Reply::Redirect(302, "/small");
      reply.body = std::string(1 << 20, 'r');
      return reply;
    }
    if (r.target == "/chunked") {
      Reply reply = Reply::Redirect(302, "/small");
      reply.body = std::string(5000, 'r');
      reply.chunked = true;
      return reply;
    }
    return Reply::Text(200, "small");
  });
  TestClient client;
  for (const char* path : {"/big", "/chunked"}) {
    Request r = MakeRequest("GET", server.Url(path));
    // The limit applies to the final body, "small" with 5 bytes. The redirect bodies of 1048576
    // and 5000 bytes are far over 10 and must not fail the call, whether their length is announced
    // or they come in chunks.
    r.max_body_bytes = 10;
    CallResult out = client.Do(r);
    ASSERT_TRUE(out.ok()) << path << ": " << out.error().error.message();
    EXPECT_EQ(out.value().body, "small");
  }
}

}  // namespace
}  // namespace relay::upstream
