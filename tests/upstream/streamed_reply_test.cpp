// Large replies handed over as streams, against nginx as the store: through our HTTP/2 client,
// and through libcurl over HTTP/2 and HTTP/1.1.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/nginx.h"
#include "upstream/test_client.h"

namespace relay::upstream {
namespace {

using relay::testing::Nginx;
using relay::testing::NginxOptions;
using testing::TestClient;

constexpr uint64_t kThreshold = 64 * 1024;

constexpr const char* kLocations = R"(
    location /gz/ { gzip on; gzip_types *; gzip_min_length 1; }
)";

// Bytes that differ along the body, so that a piece lost, repeated or moved shows.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

std::string Noise(size_t size) {
  std::string out(size, '\0');
  uint64_t state = 88172645463325252u;
  for (char& c : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  return out;
}

BodyStream::Piece Pull(BodyReader& reader) {
  std::future<BodyStream::Piece> piece = reader.Next(asio::use_future);
  if (piece.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    throw std::runtime_error("no piece within 60 seconds");
  }
  return piece.get();
}

// The whole streamed body, or the error that cut it.
Result<std::string> PullAll(BodyReader& reader, std::string first = {}) {
  std::string body = std::move(first);
  for (int i = 0; i < 1'000'000; ++i) {
    BodyStream::Piece piece = Pull(reader);
    if (!piece.ok()) return piece.error();
    if (!piece.value()) return body;
    body.append(*piece.value());
  }
  return Error("too many pieces");
}

struct Engine {
  const char* name;
  bool own_http2_client;
  bool http2;
};

TransportOptions OptionsFor(const Engine& engine) {
  TransportOptions options = testing::TrustingTestCa();
  options.own_http2_client = engine.own_http2_client;
  return options;
}

class StreamedReplyTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Nginx::Available()) << "nginx is required (" << Nginx::kBinary << "): install it";
    nginx_ = std::make_unique<Nginx>(NginxOptions{kLocations, GetParam().http2});
  }

  Request Streaming(std::string path, size_t max_buffered = 256 * 1024) {
    Request r;
    r.url = nginx_->Url(path);
    r.stream = StreamOptions{.threshold = kThreshold, .max_buffered = max_buffered};
    return r;
  }

  std::unique_ptr<Nginx> nginx_;
  TestClient client_{OptionsFor(GetParam())};
};

INSTANTIATE_TEST_SUITE_P(Engines, StreamedReplyTest,
                         ::testing::Values(Engine{"OwnHttp2", true, true},
                                           Engine{"CurlHttp2", false, true},
                                           Engine{"CurlHttp11", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Held at and under the threshold, streamed over it, byte for byte either way; with a length
// (a plain file) and without one (gzip decoded as it streams, so the size shows only at the end).
TEST_P(StreamedReplyTest, HeldUpToTheThresholdStreamedOverIt) {
  struct Case {
    const char* dir;
    uint64_t size;
    bool streamed;
  };
  const Case cases[] = {
      {"plain", kThreshold - 1, false}, {"plain", kThreshold, false},
      {"plain", kThreshold + 1, true},  {"plain", 4 * kThreshold, true},
      {"gz", kThreshold - 1, false},    {"gz", kThreshold, false},
      {"gz", kThreshold + 1, true},     {"gz", 40 * kThreshold, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " " + std::to_string(c.size));
    const std::string name = std::string(c.dir) + "/f" + std::to_string(c.size);
    const std::string content = Pattern(c.size);
    nginx_->WriteFile(name, content);
    CallResult result = client_.Do(Streaming("/" + name));
    ASSERT_TRUE(result.ok()) << result.error().error.message();
    Response& response = result.value();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.stream != nullptr, c.streamed);
    const bool gz = std::string_view(c.dir) == "gz";
    EXPECT_EQ(response.headers.Has("Content-Encoding"), false);  // decoded
    if (!response.stream) {
      EXPECT_EQ(response.body.size(), content.size());
      EXPECT_TRUE(response.body == content);
      continue;
    }
    EXPECT_TRUE(response.body.empty());
    // The length stays when nothing is decoded.
    EXPECT_EQ(response.headers.Get("Content-Length"), gz ? "" : std::to_string(c.size));
    Result<std::string> body = PullAll(*response.stream);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(body.value().size(), content.size());
    EXPECT_TRUE(body.value() == content);
  }
}

// A consumer that stops pulling stops the transfer: what waits for it stays near the bound (the
// buffer plus the one window the server may still fill), however large the reply; the rest
// arrives whole once it pulls again.
TEST_P(StreamedReplyTest, ConsumerThatStopsPullingKeepsMemoryBounded) {
  constexpr size_t kSize = 48 << 20;
  constexpr size_t kBuffered = 256 * 1024;
  const std::string content = Pattern(kSize);
  nginx_->WriteFile("plain/large", content);
  CallResult result = client_.Do(Streaming("/plain/large", kBuffered));
  ASSERT_TRUE(result.ok()) << result.error().error.message();
  ASSERT_NE(result.value().stream, nullptr);
  BodyReader& reader = *result.value().stream;
  // Wait until the buffer has filled, then give the server ample time to send more if it could.
  for (int i = 0; i < 6000 && reader.stream().buffered() < kBuffered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(reader.stream().buffered(), kBuffered);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t bound = kBuffered + (1 << 20) + (64 << 10);
  EXPECT_LE(reader.stream().buffered(), bound);
  Result<std::string> body = PullAll(reader);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body.value().size(), content.size());
  EXPECT_TRUE(body.value() == content);
  EXPECT_LE(reader.stream().peak_buffered(), bound);
}

// Dropping the reader resets the stream at once: nginx, blocked on the window, ends the request
// (and logs it) instead of waiting for a reader that is gone.
TEST_P(StreamedReplyTest, DroppedReaderCancelsTheTransfer) {
  if (!GetParam().own_http2_client && GetParam().http2) {
    GTEST_SKIP() << "known gap: libcurl 7.88 resets a removed HTTP/2 stream only when its "
                    "connection is used again (ARCHITECTURE.md, streamed bodies)";
  }
  nginx_->WriteFile("plain/large", Pattern(32 << 20));
  CallResult result = client_.Do(Streaming("/plain/large"));
  ASSERT_TRUE(result.ok()) << result.error().error.message();
  ASSERT_NE(result.value().stream, nullptr);
  BodyStream::Piece first = Pull(*result.value().stream);
  ASSERT_TRUE(first.ok());
  result.value().stream.reset();
  EXPECT_TRUE(nginx_->WaitForLogLines(1, std::chrono::seconds(10)));
  // The connection stays usable for the next call.
  CallResult next = client_.Do(Streaming("/plain/large"));
  ASSERT_TRUE(next.ok()) << next.error().error.message();
  EXPECT_NE(next.value().stream, nullptr);
}

// The store going away mid-body reaches the consumer as an error, never as a short body.
TEST_P(StreamedReplyTest, StoreGoneMidBodyIsAnErrorToTheConsumer) {
  nginx_->WriteFile("plain/large", Pattern(32 << 20));
  CallResult result = client_.Do(Streaming("/plain/large"));
  ASSERT_TRUE(result.ok()) << result.error().error.message();
  ASSERT_NE(result.value().stream, nullptr);
  BodyReader& reader = *result.value().stream;
  BodyStream::Piece first = Pull(reader);
  ASSERT_TRUE(first.ok());
  nginx_.reset();  // stops the server with the transfer paused on our window
  Result<std::string> rest = PullAll(reader);
  ASSERT_FALSE(rest.ok());
  EXPECT_FALSE(rest.error().message().empty());
}

// The bound on the body holds for a streamed one: a declared length over it fails the call as
// for a held reply; a body without a length that crosses it is cut with the same cause.
TEST_P(StreamedReplyTest, BodyBoundCutsAStreamedBody) {
  constexpr uint64_t kLimit = 16 * kThreshold;
  nginx_->WriteFile("plain/over", Pattern(kLimit + 1));
  nginx_->WriteFile("gz/over", Noise(kLimit + 1));
  const std::string cause =
      "response body exceeds the limit of " + std::to_string(kLimit) + " bytes";

  Request declared = Streaming("/plain/over");
  declared.max_body_bytes = kLimit;
  CallResult refused = client_.Do(std::move(declared));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().stage, Stage::kBody);
  EXPECT_EQ(refused.error().error.message(), cause);

  // Bytes that hardly compress: the decoded body crosses the bound piece by piece, after the
  // hand-over.
  Request undeclared = Streaming("/gz/over");
  undeclared.max_body_bytes = kLimit;
  CallResult streamed = client_.Do(std::move(undeclared));
  ASSERT_TRUE(streamed.ok()) << streamed.error().error.message();
  ASSERT_NE(streamed.value().stream, nullptr);
  Result<std::string> body = PullAll(*streamed.value().stream);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message(), cause);
  EXPECT_EQ(body.error().code(), Error::Code::kBodyTooLarge);
}

}  // namespace
}  // namespace relay::upstream
