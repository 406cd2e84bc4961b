/*
 * Runs a client against a local TLS server to pin down who owns gzip decoding. When the request
 * names neither an encoding nor a range, the transport asks for gzip itself, decodes the reply and
 * drops the headers that described the compressed form. When the caller sent Accept-Encoding or
 * Range, body and headers come back as the server sent them. Other encodings pass through
 * untouched, and undecodable gzip fails the call at the body stage.
 */
#include <gtest/gtest.h>

#include "support/tls_server.h"
#include "upstream/curl_transport.h"
#include "upstream/test_client.h"

namespace relay::upstream {
namespace {

using relay::testing::GzipCompress;
using relay::testing::RecordedRequest;
using relay::testing::Reply;
using relay::testing::TlsServer;
using testing::MakeRequest;
using testing::TestClient;

// The text must be the same on each call, because the responder and the expectations build it
// separately.
std::string Text() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// Replies gzip-compressed whatever the request asked for, like some stores do.
Reply AlwaysGzip(const RecordedRequest& r) {
  Reply reply = Reply::Text(200, Text());
  reply.gzip = true;
  // Covers both framings: /chunked is sent in chunks, any other target is not.
  reply.chunked = r.target == "/chunked";
  reply.With("Vary", "Accept-Encoding");
  return reply;
}

TEST(CurlTransportCompression, AsksForGzipAndDecodesItWhenTheCallerDidNot) {
  TlsServer server;
  server.SetResponder(AlwaysGzip);
  TestClient client;
  for (const char* path : {"/length", "/chunked"}) {
    CallResult out = client.Get(server.Url(path));
    ASSERT_TRUE(out.ok()) << out.error().error.message();
    EXPECT_EQ(server.Requests().back().Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(out.value().body, Text()) << path;
    EXPECT_EQ(out.value().headers.Get("Content-Encoding"), "");
    EXPECT_EQ(out.value().headers.Get("Content-Length"), "");
    // Get gives "" here, which alone would not tell a removed header from one left with an empty
    // value, so the names are checked too.
    for (const auto& h : out.value().headers) {
      EXPECT_NE(h.name, "Content-Encoding");
      EXPECT_NE(h.name, "Content-Length");
    }
    EXPECT_EQ(out.value().headers.Get("Vary"), "Accept-Encoding");
  }
}

TEST(CurlTransportCompression, PassesTheBodyThroughWhenTheCallerChoseTheEncoding) {
  TlsServer server;
  server.SetResponder(AlwaysGzip);
  TestClient client;
  // Compared byte for byte with the reply, so GzipCompress must produce the same output here as
  // the server does.
  const std::string compressed = GzipCompress(Text());
  struct Case {
    const char* method;
    http::Headers headers;
    const char* accept_encoding_sent;  // nullptr: none
  };
  // The Range row still expects the whole compressed body, since AlwaysGzip ignores the range.
  const Case cases[] = {
      {"GET", {{"Accept-Encoding", "gzip, deflate, br"}}, "gzip, deflate, br"},
      {"GET", {{"Range", "bytes=0-99"}}, nullptr},
  };
  for (const auto& c : cases) {
    CallResult out = client.Do(MakeRequest(c.method, server.Url("/length"), "", c.headers));
    ASSERT_TRUE(out.ok()) << out.error().error.message();
    RecordedRequest r = server.Requests().back();
    if (c.accept_encoding_sent == nullptr) {
      EXPECT_FALSE(r.Has("Accept-Encoding"));
    } else {
      EXPECT_EQ(r.Header("Accept-Encoding"), c.accept_encoding_sent);
    }
    EXPECT_EQ(out.value().body, compressed);
    EXPECT_EQ(out.value().headers.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(out.value().headers.Get("Content-Length"), std::to_string(compressed.size()));
  }
}

TEST(CurlTransportCompression, OtherEncodingsAndDamagedGzip) {
  TlsServer server;
  server.SetResponder([](const RecordedRequest& r) {
    if (r.target == "/br") return Reply::Text(200, "opaque").With("Content-Encoding", "br");
    Reply reply = Reply::Text(200, "");
    // Set by hand, with reply.gzip left alone, so that the label can disagree with the body.
    reply.headers.emplace_back("Content-Encoding", "gzip");
    reply.body = r.target == "/damaged" ? std::string("this is not gzip") : std::string();
    return reply;
  });
  TestClient client;
  CallResult br = client.Get(server.Url("/br"));
  ASSERT_TRUE(br.ok());
  EXPECT_EQ(br.value().body, "opaque");
  EXPECT_EQ(br.value().headers.Get("Content-Encoding"), "br");

  CallResult damaged = client.Get(server.Url("/damaged"));
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().stage, Stage::kBody);
  EXPECT_TRUE(damaged.error().error.message().starts_with("invalid gzip data"))
      << damaged.error().error.message();

  // Zero bytes labelled gzip count as an empty body, not as damaged data.
  CallResult empty = client.Get(server.Url("/empty"));
  ASSERT_TRUE(empty.ok()) << empty.error().error.message();
  EXPECT_EQ(empty.value().body, "");
}

}  // namespace
}  // namespace relay::upstream
