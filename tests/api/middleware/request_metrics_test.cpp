/*
 * Serves requests through the counting step and reads the results from the registry's text page,
 * as a scraper would. The metrics object registers its series in the registry first, and the step
 * built from it then updates them around the inner handler. Each test has a registry of its own,
 * so counts start from zero and do not leak between tests.
 */
#include "api/middleware/request_metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "api/test_helpers.h"
#include "metrics/registry.h"
#include "server/run_handler.h"

namespace relay::api::middleware {
namespace {

using server::testing::MakeRequest;

// The registry's page, for the lines of one family.
bool HasLine(const metrics::Registry& registry, const std::string& line) {
  // The newlines on both sides force a match on a whole line, so a value of "1" is not found
  // inside "10". The very first line of the page can never match.
  return registry.Exposition().find("\n" + line + "\n") != std::string::npos;
}

TEST(RequestMetrics, AStreamedReplyAndABodyReadInPiecesAreCounted) {
  metrics::Registry registry;
  RequestMetrics series(registry);
  server::Handler inner = [](server::ResponseWriter& w,
                             server::Request& r) -> asio::awaitable<void> {
    std::string body;
    Status read = co_await r.ReadBody(body);
    EXPECT_TRUE(read.ok());
    w.WriteHeader(206);
    EXPECT_TRUE((co_await w.StartStream(std::nullopt)).ok());
    EXPECT_TRUE((co_await w.WriteStream("0123456789")).ok());
    EXPECT_TRUE((co_await w.WriteStream(body)).ok());
    EXPECT_TRUE((co_await w.EndStream()).ok());
  };
  const server::Handler counted = CountRequests(series)(inner);

  testing::FakeBodyReader upload(std::string(300, 'u'));
  server::Request request = MakeRequest("PUT", "/dicomWeb/studies");
  // The request holds only a pointer, so `upload` has to outlive the call that serves it.
  request.body_reader = &upload;
  server::testing::Served served = server::testing::Serve(counted, request);
  ASSERT_FALSE(served.escaped);
  EXPECT_TRUE(served.reply.streamed());
  EXPECT_EQ(request.body_reader, &upload);  // put back once the step is done

  EXPECT_TRUE(HasLine(registry,
                      "dicomweb_relay_http_requests_total{route=\"dicomweb\",method=\"PUT\","
                      "code=\"206\"} 1"));
  EXPECT_TRUE(HasLine(registry, "dicomweb_relay_http_replies_total{body=\"streamed\"} 1"));
  // The other kind of reply is listed with 0, so the series exists before anything is counted in
  // it.
  EXPECT_TRUE(HasLine(registry, "dicomweb_relay_http_replies_total{body=\"held\"} 0"));
  EXPECT_TRUE(
      HasLine(registry, "dicomweb_relay_http_received_bytes_total{route=\"dicomweb\"} 300"));
  // Ten literal bytes plus the 300 echoed from the upload make 310.
  EXPECT_TRUE(HasLine(registry, "dicomweb_relay_http_sent_bytes_total{route=\"dicomweb\"} 310"));
  EXPECT_TRUE(HasLine(registry, "dicomweb_relay_http_requests_in_flight 0"));
}

// The registry is a parameter, so the coroutine's own frame holds the reference and does not reach
// it through a lambda's captures.
asio::awaitable<void> InFlightThenCut(const metrics::Registry& registry) {
  EXPECT_TRUE(HasLine(registry, "dicomweb_relay_http_requests_in_flight 1"));
  throw server::AbortHandler();
  co_return;
}

TEST(RequestMetrics, InFlightCountsTheRequestWhileItRunsAndACutReplyIsNotAnswered) {
  metrics::Registry registry;
  RequestMetrics series(registry);
  server::Handler inner = [&registry](server::ResponseWriter&, server::Request&) {
    return InFlightThenCut(registry);
  };
  const server::Handler counted = CountRequests(series)(inner);
  server::Request request = MakeRequest("GET", "/health");
  server::testing::Served served = server::testing::Serve(counted, request);
  EXPECT_TRUE(served.escaped);
  // The gauge must fall again when the handler leaves by an exception, or each cut reply would
  // raise it for good.
  EXPECT_TRUE(HasLine(registry, "dicomweb_relay_http_requests_in_flight 0"));
  // The family is absent altogether: its labelled series appear only once a reply has been
  // counted, unlike the reply kinds, which show 0.
  EXPECT_EQ(registry.Exposition().find("dicomweb_relay_http_requests_total"), std::string::npos);
  EXPECT_TRUE(HasLine(registry, "dicomweb_relay_http_replies_total{body=\"held\"} 0"));
}

}  // namespace
}  // namespace relay::api::middleware
