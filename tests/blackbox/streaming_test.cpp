// Large bodies through the real binary: replies over the stream threshold go to the viewer as
// they arrive and uploads to the store as they arrive, with bounded memory and back-pressure,
// and a failure after the head leaves the viewer's message cut. The store is a stand-in that
// makes its bodies as it sends them, reached directly (plain HTTP/1.1, through libcurl) or
// through nginx (TLS and HTTP/2, through the service's own HTTP/2 client).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/body_generator.h"
#include "support/nginx.h"
#include "support/relay_process.h"
#include "support/store_stand_ins.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kThreshold = kMiB;  // small, so that the tests move little data

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized builds run several times slower and keep freed memory in quarantine.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Polls `done` until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

enum class Path { kDirect, kThroughNginx };

std::string PathName(const ::testing::TestParamInfo<Path>& info) {
  return info.param == Path::kDirect ? "Http11" : "Http2";
}

class Streaming : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    sa_ = WriteServiceAccount(dir_, token_service_.Url("/token"));
    token_service_.SetResponder([](const RecordedRequest&) { return TokenGrant("ya29.stream"); });
    std::string origin = generator_.Origin();
    if (GetParam() == Path::kThroughNginx) {
      ASSERT_TRUE(Nginx::Available()) << "nginx is required (" << Nginx::kBinary << ")";
      nginx_ =
          std::make_unique<Nginx>(NginxOptions{"  location /v1/ {\n"
                                               "    proxy_pass " +
                                                   generator_.Origin() +
                                                   ";\n"
                                                   "    proxy_http_version 1.1;\n"
                                                   "    proxy_buffering off;\n"
                                                   "    proxy_request_buffering off;\n"
                                                   "    client_max_body_size 0;\n"
                                                   "  }\n",
                                               true});
      origin = "https://127.0.0.1:" + std::to_string(nginx_->port());
    }
    store_origin_ = origin;
  }

  void StartRelay(const std::string& server_lines = "") {
    relay_.emplace(Relay::Start(
        {.config_yaml = RelayConfigYaml(
             {.store_origin = store_origin_,
              .credentials_path = sa_,
              .server_lines = "  stream_threshold_bytes: " + std::to_string(kThreshold) + "\n" +
                              server_lines})}));
    ASSERT_TRUE(relay_->listening()) << relay_->Stderr();
    port_ = relay_->port();
  }

  void TearDown() override {
    if (!relay_) return;
    relay_->Stop();
    relay_->ShowOutputOnFailure();
  }

  static std::string Get(const std::string& query, const std::string& method = "GET") {
    return method + " /dicomWeb/studies/1.2.3?" + query + " HTTP/1.1\r\nHost: relay\r\n\r\n";
  }

  int RelayPid() { return relay_->process().pid(); }

  // A first small request, so that the token and the store connection exist before memory is
  // measured.
  void WarmUp() {
    StreamedRead warm = StreamedExchange(port_, Get("bytes=1000"));
    ASSERT_EQ(warm.status, 200);
    ASSERT_TRUE(warm.complete);
  }

  std::string dir_ = MakeTempDir("relay-stream-");
  TlsServer token_service_;
  BodyGenerator generator_;
  std::unique_ptr<Nginx> nginx_;
  std::string store_origin_;
  std::string sa_;
  uint16_t port_ = 0;
  std::optional<Relay> relay_;
};

// At, under and over the threshold, with and without a declared length: every body arrives
// byte for byte; a held reply says its length, a streamed one keeps the store's or goes chunked.
TEST_P(Streaming, RepliesAroundTheThresholdArriveWholeHeldOrStreamed) {
  StartRelay();
  struct Case {
    uint64_t bytes;
    bool chunked;
    bool want_chunked;  // what the viewer sees
  };
  const Case cases[] = {
      {kThreshold - 1, false, false}, {kThreshold, false, false}, {kThreshold + 1, false, false},
      {kThreshold - 1, true, false},  {kThreshold, true, false},  {kThreshold + 1, true, true},
      {9 * kMiB + 7, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.chunked ? " chunked" : " with length"));
    StreamedRead r = StreamedExchange(
        port_, Get("bytes=" + std::to_string(c.bytes) + (c.chunked ? "&chunked=1" : "")));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body_bytes, c.bytes);
    EXPECT_FALSE(r.mismatch) << "first wrong byte at " << r.mismatch.value_or(0);
    if (c.want_chunked) {
      EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
      EXPECT_EQ(r.Header("Content-Length"), "");
    } else {
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.bytes));
    }
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  }
}

// A reply larger than the machine could hold, made as it is sent: it arrives whole while the
// service's resident memory stays where it was.
TEST_P(Streaming, HugeGeneratedReplyArrivesWholeWithFlatMemory) {
  StartRelay();
  WarmUp();
  const uint64_t bytes = kSanitized ? 512 * kMiB : 3 * 1024 * kMiB;
  const ProcessMemory before = ReadProcessMemory(RelayPid());
  StreamedReadOptions options;
  ProcessMemory during;
  options.progress = [&](uint64_t) {
    ProcessMemory now = ReadProcessMemory(RelayPid());
    during.current = std::max(during.current, now.current);
  };
  StreamedRead r = StreamedExchange(port_, Get("bytes=" + std::to_string(bytes)), options);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body_bytes, bytes);
  EXPECT_FALSE(r.mismatch) << "first wrong byte at " << r.mismatch.value_or(0);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(bytes));
  // About 2 MiB per transfer are in flight; sanitizers keep freed pieces in quarantine.
  const uint64_t margin = kSanitized ? 512 * kMiB : 64 * kMiB;
  EXPECT_LT(during.current, before.current + margin)
      << "resident " << before.current / kMiB << " MiB before, up to " << during.current / kMiB
      << " MiB during";
}

// A viewer reading at 1 MB/s holds the store back: what the store has sent stays within a few
// buffers of what the viewer has read, and so does the service's memory.
TEST_P(Streaming, SlowViewerHoldsTheStoreBack) {
  StartRelay();
  WarmUp();
  const ProcessMemory before = ReadProcessMemory(RelayPid());
  StreamedReadOptions options;
  options.rate_bytes_per_second = 1000 * 1000;
  options.stop_after = 4 * kMiB;
  uint64_t most_ahead = 0;
  uint64_t most_resident = 0;
  options.progress = [&](uint64_t read) {
    const uint64_t sent = generator_.SentBytes();
    if (sent > read) most_ahead = std::max(most_ahead, sent - read);
    most_resident = std::max(most_resident, ReadProcessMemory(RelayPid()).current);
  };
  StreamedRead r = StreamedExchange(port_, Get("bytes=" + std::to_string(256 * kMiB)), options);
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(r.body_bytes, 4 * kMiB);
  EXPECT_FALSE(r.mismatch);
  // The service's pipe and window (about 2 MiB) plus the kernel's socket buffers on loopback.
  EXPECT_LT(most_ahead, 48 * kMiB) << "the store ran ahead of the viewer";
  EXPECT_LT(most_resident, before.current + (kSanitized ? 256 : 32) * kMiB);
}

// The store dying mid-body: the viewer's message stays incomplete and the connection closes,
// the error record names the cause, and the access record shows the status sent and the bytes
// written.
TEST_P(Streaming, StoreDyingMidBodyLeavesTheViewersMessageCut) {
  StartRelay();
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    StreamedRead r = StreamedExchange(
        port_, Get("bytes=" + std::to_string(16 * kMiB) + "&cut=" + std::to_string(3 * kMiB) +
                   (chunked ? "&chunked=1" : "")));
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(r.closed);
    EXPECT_LE(r.body_bytes, 3 * kMiB);
    EXPECT_FALSE(r.mismatch);
    if (!chunked) {
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(16 * kMiB));
    }
  }
  ASSERT_TRUE(relay_->WaitForRecord("API Request", 10s));
  ASSERT_TRUE(
      WaitUntil([&] { return relay_->Records("Response streaming failed").size() >= 2; }, 10s));
  for (const auto& record : relay_->Records("Response streaming failed")) {
    EXPECT_EQ(record["level"], "error");
    EXPECT_FALSE(record.value("error", "").empty());
  }
  ASSERT_TRUE(WaitUntil([&] { return relay_->Records("API Request").size() >= 2; }, 10s));
  for (const auto& record : relay_->Records("API Request")) {
    EXPECT_EQ(record["status"], 200);
    EXPECT_LE(record["bytes"].get<int64_t>(), static_cast<int64_t>(3 * kMiB));
    EXPECT_GT(record["bytes"].get<int64_t>(), 0);
  }
}

// A store that falls silent mid-body for longer than the store time-out: the viewer's message
// is cut and the record says why.
TEST_P(Streaming, StoreFallingSilentMidBodyIsCut) {
  relay_.reset();
  relay_.emplace(Relay::Start(
      {.config_yaml = RelayConfigYaml(
           {.store_origin = store_origin_,
            .credentials_path = sa_,
            .server_lines = "  stream_threshold_bytes: " + std::to_string(kThreshold) + "\n",
            .google_lines = "  request_timeout_seconds: 1\n"})}));
  ASSERT_TRUE(relay_->listening()) << relay_->Stderr();
  port_ = relay_->port();
  // 256 KiB at once, then the next piece only after about 2.6 s.
  StreamedRead r =
      StreamedExchange(port_, Get("bytes=" + std::to_string(16 * kMiB) + "&rate=100000"));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(r.closed);
  EXPECT_LT(r.body_bytes, 16 * kMiB);
  ASSERT_TRUE(
      WaitUntil([&] { return !relay_->Records("Response streaming failed").empty(); }, 10s));
  EXPECT_EQ(relay_->Records("Response streaming failed")[0]["error"], "context deadline exceeded");
}

// The viewer leaving mid-stream ends the store transfer at once.
TEST_P(Streaming, ViewerLeavingEndsTheStoreTransfer) {
  StartRelay();
  StreamedReadOptions options;
  options.stop_after = 2 * kMiB;
  const uint64_t bytes = 1024 * kMiB;
  StreamedRead r = StreamedExchange(port_, Get("bytes=" + std::to_string(bytes)), options);
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(generator_.WaitFor(
      [](const auto& seen) { return !seen.empty() && seen.back().peer_left; }, 20s))
      << "the store kept sending after the viewer left";
  EXPECT_LT(generator_.Requests().back().sent_bytes, bytes);
}

// A large upload, declared or chunked, reaches the store byte for byte as it arrives.
TEST_P(Streaming, LargeUploadsReachTheStoreWhole) {
  StartRelay();
  const uint64_t bytes = 24 * kMiB + 5;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    std::string head =
        "POST /dicomWeb/studies HTTP/1.1\r\nHost: relay\r\n"
        "Content-Type: multipart/related; type=\"application/dicom\"; boundary=b\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(bytes) + "\r\n\r\n";
    auto upload = [&](int fd) {
      std::string piece(300 * 1024, '\0');
      for (uint64_t sent = 0; sent < bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), bytes - sent));
        FillPattern(sent, piece.data(), n);
        std::string out;
        if (chunked) {
          std::ostringstream size;
          size << std::hex << n << "\r\n";
          out = size.str() + piece.substr(0, n) + "\r\n";
        } else {
          out = piece.substr(0, n);
        }
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
          return false;
        sent += n;
      }
      if (chunked) ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
      return true;
    };
    StreamedReadOptions options;
    options.expect_pattern = false;
    const size_t before = generator_.Requests().size();
    StreamedRead r = StreamedExchange(port_, head, options, upload);
    EXPECT_EQ(r.status, 200);
    auto seen = generator_.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().body_bytes, bytes);
    EXPECT_FALSE(seen.back().body_mismatch) << "at " << seen.back().body_mismatch.value_or(0);
    if (GetParam() == Path::kDirect) {
      // Straight to an HTTP/1.1 store: the length when the viewer declared one, else chunked.
      EXPECT_EQ(seen.back().body_chunked, chunked);
      if (!chunked) {
        EXPECT_EQ(seen.back().Header("Content-Length"), std::to_string(bytes));
      }
    }
  }
}

// A chunked upload that grows past the bound is refused with 413 once it crosses it.
TEST_P(Streaming, ChunkedUploadOverTheBoundIs413) {
  StartRelay("  max_request_body_bytes: " + std::to_string(4 * kMiB) + "\n");
  auto upload = [](int fd) {
    const std::string chunk = "40000\r\n" + std::string(0x40000, 'u') + "\r\n";
    for (int i = 0; i < 32; ++i) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;  // refused early
    }
    ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
    return true;
  };
  StreamedReadOptions options;
  options.expect_pattern = false;
  StreamedRead r = StreamedExchange(
      port_, "POST /dicomWeb/studies HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\n\r\n",
      options, upload);
  EXPECT_EQ(r.status, 413);
}

// A reply bound set: a declared length over it fails before anything is sent, a streamed reply
// without one is cut where it crosses it.
TEST_P(Streaming, ReplyOverTheBoundIsRefusedOrCut) {
  StartRelay("  max_response_body_bytes: " + std::to_string(4 * kMiB) + "\n");
  StreamedRead declared = StreamedExchange(port_, Get("bytes=" + std::to_string(6 * kMiB)));
  EXPECT_EQ(declared.status, 500);
  StreamedRead chunked =
      StreamedExchange(port_, Get("bytes=" + std::to_string(6 * kMiB) + "&chunked=1"));
  EXPECT_EQ(chunked.status, 200);
  EXPECT_FALSE(chunked.complete);
  EXPECT_TRUE(chunked.closed);
  EXPECT_LE(chunked.body_bytes, 4 * kMiB);
}

// gzip from the store is decoded as it streams; the viewer gets the plain body, chunked.
TEST_P(Streaming, GzipFromTheStoreIsDecodedWhileStreaming) {
  StartRelay();
  const uint64_t bytes = 24 * kMiB;
  StreamedRead r = StreamedExchange(port_, Get("bytes=" + std::to_string(bytes) + "&gzip=1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body_bytes, bytes);
  EXPECT_FALSE(r.mismatch);
  EXPECT_EQ(r.Header("Content-Encoding"), "");
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
}

// HEAD of a resource over the threshold: the length a GET would get, and no body.
TEST_P(Streaming, HeadOfALargeResourceHasItsLengthAndNoBody) {
  StartRelay();
  const uint64_t bytes = 3 * 1024 * kMiB;
  StreamedReadOptions options;
  options.head = true;
  StreamedRead r = StreamedExchange(port_, Get("bytes=" + std::to_string(bytes), "HEAD"), options);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(bytes));
  // The service goes on serving after the HEAD of a streamed resource.
  StreamedRead next = StreamedExchange(port_, Get("bytes=10"));
  EXPECT_EQ(next.body_bytes, 10u);
}

INSTANTIATE_TEST_SUITE_P(Stores, Streaming, ::testing::Values(Path::kDirect, Path::kThroughNginx),
                         PathName);

}  // namespace
}  // namespace relay::testing
