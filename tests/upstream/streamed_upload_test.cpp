// Request bodies sent as they come, against nginx as the store (its WebDAV PUT keeps what it
// received): through our HTTP/2 client, and through libcurl over HTTP/2 and HTTP/1.1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/nginx.h"
#include "support/tls_server.h"
#include "upstream/body_source.h"
#include "upstream/test_client.h"

namespace relay::upstream {
namespace {

using relay::testing::Nginx;
using relay::testing::NginxOptions;
using relay::testing::TlsServer;
using testing::TestClient;

constexpr const char* kLocations = R"(
    client_max_body_size 0;
    location /upload/ { dav_methods PUT; create_full_put_path on; }
    location = /moved { return 307 /upload/elsewhere; }
)";

// A body the test feeds piece by piece from its own thread, each piece only once the engine took
// everything before it and waits on the source.
class FedSource final : public BodySource {
 public:
  explicit FedSource(std::optional<uint64_t> length) : length_(length) {}

  std::optional<uint64_t> length() const override { return length_; }

  Pulled Pull(std::span<char> out, std::function<void()> wake) override {
    std::lock_guard lock(mutex_);
    if (!buffer_.empty()) {
      const size_t n = std::min(out.size(), buffer_.size());
      std::copy_n(buffer_.data(), n, out.data());
      buffer_.erase(0, n);
      return {n, false, {}};
    }
    if (ended_) return {0, true, {}};
    wake_ = std::move(wake);
    ++waits_;
    waiting_.notify_all();
    return {};
  }

  void Feed(std::string piece, bool last) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      buffer_.append(piece);
      ended_ = last;
      wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
  }
  // Until the engine found the source empty and left its wake-up.
  bool WaitUntilWaiting() {
    std::unique_lock lock(mutex_);
    return waiting_.wait_for(lock, std::chrono::seconds(30), [this] { return wake_ != nullptr; });
  }
  int waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  const std::optional<uint64_t> length_;
  mutable std::mutex mutex_;
  std::condition_variable waiting_;
  std::string buffer_;
  bool ended_ = false;
  std::function<void()> wake_;
  int waits_ = 0;
};

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('A' + (i * 11 + i / 509) % 26);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Engine {
  const char* name;
  bool own_http2_client;
  bool http2;
};

class StreamedUploadTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Nginx::Available()) << "nginx is required (" << Nginx::kBinary << "): install it";
    nginx_ = std::make_unique<Nginx>(NginxOptions{kLocations, GetParam().http2});
    TransportOptions options = testing::TrustingTestCa();
    options.own_http2_client = GetParam().own_http2_client;
    client_ = std::make_unique<TestClient>(options);
  }

  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<TestClient> client_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StreamedUploadTest,
                         ::testing::Values(Engine{"OwnHttp2", true, true},
                                           Engine{"CurlHttp2", false, true},
                                           Engine{"CurlHttp11", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With a length (sent as Content-Length) and without one (HTTP/2 DATA to its end, or chunked),
// the store keeps the body byte for byte, though it came in pieces the engine had to wait for.
TEST_P(StreamedUploadTest, BodyArrivesWholeWithAndWithoutLength) {
  constexpr size_t kPieces = 8;
  constexpr size_t kPiece = 40 * 1024 + 7;
  const std::string content = Pattern(kPieces * kPiece);
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with length" : "without length");
    auto source = std::make_shared<FedSource>(with_length ? std::optional<uint64_t>(content.size())
                                                          : std::nullopt);
    const std::string name = with_length ? "upload/sized" : "upload/unsized";
    Request request;
    request.method = "PUT";
    request.url = nginx_->Url("/" + name);
    request.body_source = source;
    std::future<CallResult> call = client_->Start(std::move(request));
    for (size_t i = 0; i < kPieces; ++i) {
      ASSERT_TRUE(source->WaitUntilWaiting());
      source->Feed(content.substr(i * kPiece, kPiece), i + 1 == kPieces);
    }
    CallResult result = TestClient::Wait(call);
    ASSERT_TRUE(result.ok()) << result.error().error.message();
    EXPECT_EQ(result.value().status, 201);
    const std::string stored = ReadFile(nginx_->root() + "/" + name);
    EXPECT_EQ(stored.size(), content.size());
    EXPECT_TRUE(stored == content);
    // The engine waited for every piece (libcurl may pull once more in vain after a resume).
    EXPECT_GE(source->waits(), static_cast<int>(kPieces));
  }
}

// A 307 would need the body again, which went as it came: the redirect is the reply, and
// nothing goes to its Location.
TEST_P(StreamedUploadTest, RedirectRepeatingTheBodyIsTheReply) {
  auto source = std::make_shared<FedSource>(std::optional<uint64_t>(5));
  source->Feed("hello", true);
  Request request;
  request.method = "PUT";
  request.url = nginx_->Url("/moved");
  request.body_source = source;
  CallResult result = client_->Do(std::move(request));
  ASSERT_TRUE(result.ok()) << result.error().error.message();
  EXPECT_EQ(result.value().status, 307);
  EXPECT_NE(result.value().headers.Get("Location"), "");
  EXPECT_FALSE(std::filesystem::exists(nginx_->root() + "/upload/elsewhere"));
  ASSERT_TRUE(nginx_->WaitForLogLines(1, std::chrono::seconds(5)));
  EXPECT_EQ(nginx_->AccessLog().find("/upload/elsewhere"), std::string::npos);
}

// Over HTTP/1.1 the framing says what is known: the length, or chunks when there is none.
TEST(StreamedUploadFraming, LengthWhenKnownChunkedOtherwise) {
  TlsServer server;
  TestClient client;
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with length" : "without length");
    auto source =
        std::make_shared<FedSource>(with_length ? std::optional<uint64_t>(11) : std::nullopt);
    source->Feed("hello world", true);
    Request request;
    request.method = "POST";
    request.url = server.Url("/stow");
    request.body_source = source;
    CallResult result = client.Do(std::move(request));
    ASSERT_TRUE(result.ok()) << result.error().error.message();
    const relay::testing::RecordedRequest seen = server.Requests().back();
    EXPECT_EQ(seen.body, "hello world");
    EXPECT_EQ(seen.Header("Content-Length"), with_length ? "11" : "");
    EXPECT_EQ(seen.Header("Transfer-Encoding"), with_length ? "" : "chunked");
  }
}

}  // namespace
}  // namespace relay::upstream
