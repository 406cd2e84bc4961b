// The service under floods, from several loopback addresses: idle connections past the
// connection bound, one client past its share, unfinished headers past the header budget, the
// memory-pressure guard turning on and off, and a viewer that half-closes after its request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/store_stand_ins.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their allocators keep memory the service gave back
#else
constexpr bool kSanitized = false;
#endif

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// A client socket from a chosen loopback address (127.0.0.2-9), for floods beyond one
// address's ports and for per-client counts.
class FloodSocket {
 public:
  static std::optional<FloodSocket> Connect(const std::string& from, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    FloodSocket s(fd);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      return std::nullopt;
    }
    return s;
  }
  FloodSocket(FloodSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FloodSocket& operator=(FloodSocket&&) = delete;
  ~FloodSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the service closed the connection (end of stream or reset) within `wait`; what it
  // sent before is appended to `got`.
  bool ClosedWithin(std::chrono::milliseconds wait, std::string* got = nullptr) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (got != nullptr) got->append(buf, static_cast<size_t>(n));
    }
  }

 private:
  explicit FloodSocket(int fd) : fd_(fd) {}
  int fd_;
};

std::string Source(size_t i) { return "127.0.0." + std::to_string(2 + i % 8); }

uint64_t ResidentOf(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

class Overload : public ::testing::Test {
 protected:
  void StartRelay(const std::string& server_lines) {
    token_service_.SetResponder([](const RecordedRequest&) { return TokenGrant("tok"); });
    store_.SetResponder([this](const RecordedRequest&) {
      Reply r = Reply::Text(200, "stored");
      r.delay = store_delay_;
      return r;
    });
    std::string sa = WriteServiceAccount(dir_, token_service_.Url("/token"));
    relay_.emplace(Relay::Start({.config_yaml = RelayConfigYaml({.store_origin = store_.Origin(),
                                                                 .credentials_path = sa,
                                                                 .server_lines = server_lines})}));
    ASSERT_TRUE(relay_->listening()) << relay_->Stderr();
    port_ = relay_->port();
  }
  void TearDown() override {
    if (relay_ && HasFailure()) {
      relay_->Stop();
      relay_->ShowOutputOnFailure();
    }
  }
  // A viewer's request on a connection of its own, from 127.0.0.1.
  int ViewerStatus(std::string_view path = "/dicomWeb/studies") {
    std::string request = "GET ";
    request.append(path).append(" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto reply = RoundTrip(port_, request);
    return reply ? reply->status : 0;
  }
  uint64_t Resident() { return ResidentOf(relay_->process().pid()); }

  std::string dir_ = MakeTempDir("relay-overload-");
  uint16_t port_ = 0;
  std::chrono::milliseconds store_delay_{0};
  TlsServer token_service_;
  TlsServer store_;
  std::optional<Relay> relay_;
};

TEST_F(Overload, AnIdleFloodPastTheConnectionBoundLeavesViewersServed) {
  constexpr size_t kBound = 24;
  StartRelay("  max_connections: " + std::to_string(kBound) + "\n");
  std::vector<FloodSocket> flood;
  int served = 0;
  for (size_t i = 0; i < 8 * kBound; ++i) {
    auto s = FloodSocket::Connect(Source(i), port_);
    ASSERT_TRUE(s);
    flood.push_back(std::move(*s));
    if (i % 16 == 15) served += ViewerStatus() == 200 ? 1 : 0;
  }
  EXPECT_EQ(served, static_cast<int>(8 * kBound / 16));
  // The oldest went first to make room; the newest are still open.
  EXPECT_TRUE(flood.front().ClosedWithin(2s));
  EXPECT_FALSE(flood.back().ClosedWithin(200ms));
  EXPECT_EQ(ViewerStatus(), 200);
}

TEST_F(Overload, AClientBeyondItsShareIsRefusedAtAccept) {
  StartRelay("  max_connections_per_client: 3\n");
  std::vector<FloodSocket> held;
  for (int i = 0; i < 3; ++i) {
    auto s = FloodSocket::Connect("127.0.0.2", port_);
    ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  auto refused = FloodSocket::Connect("127.0.0.2", port_);
  ASSERT_TRUE(refused);
  std::string said;
  EXPECT_TRUE(refused->ClosedWithin(2s, &said));
  EXPECT_EQ(said, "");
  for (auto& s : held) EXPECT_FALSE(s.ClosedWithin(100ms));
  // Another address is served; the client's own share frees as its connections go.
  EXPECT_EQ(ViewerStatus(), 200);
  held.pop_back();
  std::this_thread::sleep_for(200ms);
  auto again = FloodSocket::Connect("127.0.0.2", port_);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string reply;
  EXPECT_TRUE(again->ClosedWithin(5s, &reply));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
}

TEST_F(Overload, AHeaderFloodPastTheBudgetIsClosedLargestFirst) {
  constexpr uint64_t kBudget = 16 * kMiB;
  StartRelay("  header_memory_bytes: " + std::to_string(kBudget) + "\n");
  const uint64_t before = Resident();
  // 80 headers of 900 KiB each (five times the budget), never finished.
  const std::string header = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(900 * 1024, 'a');
  std::vector<FloodSocket> flood;
  uint64_t peak = 0;
  for (size_t i = 0; i < 80; ++i) {
    auto s = FloodSocket::Connect(Source(i), port_);
    ASSERT_TRUE(s);
    (void)s->Send(header);
    flood.push_back(std::move(*s));
    if (i % 10 == 9) {
      EXPECT_EQ(ViewerStatus(), 200);
      peak = std::max(peak, Resident());
    }
  }
  // Everything sent is read by now (the budget, not the sockets, holds the rest back).
  std::this_thread::sleep_for(1s);
  size_t closed = 0;
  size_t answered_431 = 0;
  for (auto& s : flood) {
    std::string got;
    if (s.ClosedWithin(50ms, &got)) ++closed;
    if (got.rfind("HTTP/1.1 431 ", 0) == 0) ++answered_431;
  }
  // At most the budget's worth (about 16 of these headers, each in a buffer of up to 2 MiB)
  // stays open.
  EXPECT_GE(closed, 60u);
  EXPECT_GE(answered_431, 1u);
  EXPECT_EQ(ViewerStatus(), 200);
  if (kSanitized) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer";
  EXPECT_LT(peak, before + 2 * kBudget + 48 * kMiB) << "before " << before;
  flood.clear();
  // Memory freed by the flood goes back to the system within a few seconds.
  uint64_t after = Resident();
  for (int i = 0; i < 50 && after > before + 64 * kMiB; ++i) {
    std::this_thread::sleep_for(100ms);
    after = Resident();
  }
  EXPECT_LT(after, before + 64 * kMiB) << "before " << before << ", peak " << peak;
}

TEST_F(Overload, TheMemoryGuardRefusesRequestsThenServesAgain) {
  if (kSanitized) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer";
  // Headers held up to 512 MiB would take the service far past this limit.
  constexpr uint64_t kLimit = 96 * kMiB;
  StartRelay("  memory_limit_bytes: " + std::to_string(kLimit) +
             "\n  header_memory_bytes: 536870912\n");
  ASSERT_LT(Resident(), kLimit * 7 / 10) << "the service starts too large for this test";
  const std::string header = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000 * 1024, 'a');
  std::vector<FloodSocket> flood;
  for (size_t i = 0;
       i < 160 && !relay_->WaitForRecord("Memory pressure: refusing new requests", 0ms); ++i) {
    auto s = FloodSocket::Connect(Source(i), port_);
    ASSERT_TRUE(s);
    (void)s->Send(header);
    flood.push_back(std::move(*s));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(relay_->WaitForRecord("Memory pressure: refusing new requests", 3s));
  auto reply = RoundTrip(port_, "GET /dicomWeb/studies HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->Header("Retry-After"), "2");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_EQ(reply->body, "503 Service Unavailable");
  EXPECT_EQ(ViewerStatus("/health"), 200);  // the probes keep the replica
  flood.clear();
  ASSERT_TRUE(relay_->WaitForRecord("Memory pressure over: serving again", 8s));
  EXPECT_EQ(ViewerStatus(), 200);
  auto on = relay_->Records("Memory pressure: refusing new requests");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0]["level"], "warn");
  EXPECT_EQ(on[0]["limit_bytes"], kLimit);
  EXPECT_GT(on[0]["rss_bytes"].get<uint64_t>(), kLimit * 9 / 10);
}

TEST_F(Overload, AHalfClosedViewerGetsItsReplyAndTheConnectionCloses) {
  store_delay_ = 300ms;  // the end of stream arrives while the store is still answering
  StartRelay("");
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    auto c = RawConnection::Connect(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(std::string("GET /dicomWeb/studies ") + version + "\r\nHost: x\r\n\r\n"));
    c->ShutdownWrite();
    auto reply = c->ReadReply();
    ASSERT_TRUE(reply);
    if (reply->status == 100) reply = c->ReadReply();  // the interim reply that probes the viewer
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "stored");
    EXPECT_TRUE(c->WaitForClose(2s));
  }
  EXPECT_EQ(store_.RequestCount(), 2u);
  for (const auto& record : relay_->Records("API Request")) EXPECT_EQ(record["status"], 200);
}

}  // namespace
}  // namespace relay::testing
