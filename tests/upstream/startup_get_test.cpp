/*
 * Runs StartupGet, which makes one GET and returns the reply or an error to the calling thread,
 * against a local server without TLS or a port where nothing is expected to answer. Its last two
 * arguments bound the time and the body bytes kept. The tests show which bounds fail the call and
 * which only shorten the reply.
 */
#include "upstream/startup_get.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tls_server.h"

namespace relay::upstream {
namespace {

using relay::testing::Reply;
using relay::testing::TlsServer;
using relay::testing::TlsServerOptions;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(StartupGet, SendsTheHeadersAndKeepsTheReplyWithinTheBound) {
  TlsServer server(relay::testing::TestCa::Shared(), TlsServerOptions{.tls = false, .cert = {}});
  server.SetResponder([](const relay::testing::RecordedRequest&) {
    return std::move(Reply::Text(404, "0123456789")
                         .With("Metadata-Flavor", "Google")
                         .With("metadata-flavor", "second"));
  });
  auto reply = StartupGet(server.Url("/computeMetadata/v1/x"),
                          http::Headers{{"Metadata-Flavor", "Google"}}, 10s, 4);
  // A 404 is still a successful call: the status is left for the caller to judge.
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->status_text, "404 Not Found");
  EXPECT_EQ(reply->headers.Get("metadata-flavor"), "Google");
  // The bound of 4 cuts the ten-byte body without an error, unlike ReplyAssembler, which fails a
  // body over its bound.
  EXPECT_EQ(reply->body, "0123");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/computeMetadata/v1/x");
  EXPECT_EQ(requests[0].Header("Metadata-Flavor"), "Google");
}

TEST(StartupGet, NamesTheUrlWhenNothingAnswers) {
  auto refused = StartupGet("http://127.0.0.1:1/x", {}, 10s, 16);
  ASSERT_FALSE(refused.ok());
  // The message opens with the method and the quoted URL, so a failure at startup tells which
  // address was tried.
  EXPECT_THAT(refused.error().message(), StartsWith("Get \"http://127.0.0.1:1/x\": "));
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("Couldn't connect to server"));

  auto https = StartupGet("https://127.0.0.1:1/x", {}, 10s, 16);
  ASSERT_FALSE(https.ok());
  EXPECT_THAT(https.error().message(), StartsWith("Get \"https://127.0.0.1:1/x\": "));
}

TEST(StartupGet, AHeaderBlockPastTheBoundEndsTheCall) {
  TlsServer server(relay::testing::TestCa::Shared(), TlsServerOptions{.tls = false, .cert = {}});
  server.SetResponder([](const relay::testing::RecordedRequest&) {
    Reply r = Reply::Text(200, "ok");
    // Each line is far below the limit, but 70 values of 1000 bytes make 70000, past 65536. The
    // body "ok" fits its bound of 16, so only the header block can end the call.
    for (int i = 0; i < 70; ++i) r.With("X-Filler-" + std::to_string(i), std::string(1000, 'a'));
    return r;
  });
  auto reply = StartupGet(server.Url("/"), {}, 10s, 16);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "Get \"" + server.Url("/") +
                                         "\": response header block exceeds the limit of 65536 "
                                         "bytes");
}

TEST(StartupGet, ASilentServerEndsAtTheBound) {
  TlsServer server(relay::testing::TestCa::Shared(), TlsServerOptions{.tls = false, .cert = {}});
  server.SetResponder([](const relay::testing::RecordedRequest&) {
    Reply r = Reply::Text(200, "late");
    // The delay is thirty times the 100ms allowed, so the call has to give up by itself, and with
    // kTimeout rather than a general error.
    r.delay = 3s;
    return r;
  });
  auto reply = StartupGet(server.Url("/"), {}, 100ms, 16);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code(), Error::Code::kTimeout);
}

}  // namespace
}  // namespace relay::upstream
