// Streamed replies through a real server on loopback: framing, cuts, back-pressure, departures,
// time-outs, graceful stops.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <future>
#include <string>

#include "server/server_fixture.h"
#include "server/texts.h"

namespace relay::server {
namespace {

using namespace testing_support;

constexpr size_t kPiece = 64 * 1024;

// A client whose receive buffer is small, so that a reader that stops reading stops the
// server's writes soon.
RawConnection ConnectNarrow(uint16_t port) {
  auto c = RawConnection::Connect(port);
  if (!c) std::abort();
  int size = 64 * 1024;
  ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return std::move(*c);
}

// Streams `pieces` pieces of kPiece bytes ('a' + piece number % 26), with the length declared
// for paths starting "/len".
asio::awaitable<void> StreamPieces(ResponseWriter& w, const Request& r, int pieces) {
  const bool declared = r.path.starts_with("/len");
  std::optional<uint64_t> length;
  if (declared) length = uint64_t{kPiece} * pieces;
  w.header().Set("Content-Type", "application/dicom");
  if (!(co_await w.StartStream(length)).ok()) co_return;
  for (int i = 0; i < pieces; ++i) {
    std::string piece(kPiece, static_cast<char>('a' + i % 26));
    if (!(co_await w.WriteStream(piece)).ok()) co_return;
  }
  (void)co_await w.EndStream();
}

std::string ExpectedBody(int pieces) {
  std::string out;
  for (int i = 0; i < pieces; ++i) out.append(kPiece, static_cast<char>('a' + i % 26));
  return out;
}

TEST_F(ServerTest, StreamsRepliesFramedForTheRequest) {
  handler_ = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await StreamPieces(w, r, 5);
  };
  Start();
  struct Case {
    const char* name;
    std::string request;
    bool head;
    std::string length;  // "" for none
    std::string coding;  // Transfer-Encoding
    bool body;
    bool kept_alive;
  } cases[] = {
      {"declared length", Get("/len"), false, std::to_string(5 * kPiece), "", true, true},
      {"chunked", Get("/chunked"), false, "", "chunked", true, true},
      // Bytes after the request must not turn the close that ends the body into a reset.
      {"HTTP/1.0 until the close", "GET /any HTTP/1.0\r\n\r\n" + Get("/never"), false, "", "", true,
       false},
      {"HTTP/1.0 kept alive with a length", "GET /len HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       false, std::to_string(5 * kPiece), "", true, true},
      {"HEAD with a length", "HEAD /len HTTP/1.1\r\nHost: t\r\n\r\n", true,
       std::to_string(5 * kPiece), "", false, true},
      {"HEAD without", "HEAD /chunked HTTP/1.1\r\nHost: t\r\n\r\n", true, "", "", false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawConnection c = Connect();
    ASSERT_TRUE(c.Send(k.request));
    auto reply = c.ReadReply(k.head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Content-Type"), "application/dicom");
    EXPECT_EQ(reply->Header("Content-Length"), k.length);
    EXPECT_EQ(reply->Header("Transfer-Encoding"), k.coding);
    EXPECT_TRUE(reply->body == (k.body ? ExpectedBody(5) : "")) << reply->body.size();
    if (!k.kept_alive) {
      EXPECT_TRUE(c.WaitForClose(5s));
      continue;
    }
    // The message ended where its framing said: the next request on the connection is served.
    ASSERT_TRUE(c.Send(Get("/len")));
    reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->body == ExpectedBody(5));
    EXPECT_TRUE(c.pending().empty());
  }
}

// However the reply stops short, the viewer sees an incomplete message, then the close.
TEST_F(ServerTest, CutsAStreamedReplyThatDoesNotEnd) {
  handler_ = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    const bool declared = r.path.starts_with("/len");
    (void)co_await w.StartStream(declared ? std::optional<uint64_t>(10) : std::nullopt);
    (void)co_await w.WriteStream("01234");
    if (r.path.ends_with("/abort")) w.AbortStream(Error("store reset"));
    if (r.path.ends_with("/throw")) throw std::runtime_error("producer failed");
    if (r.path.ends_with("/buffered")) {
      // A late error reply written the ordinary way cannot replace the head sent.
      w.WriteHeader(500);
      w.Write("failed"sv);
    }
  };
  Start();
  StderrCapture stderr_capture;
  for (const char* framing : {"/len", "/chunked"}) {
    for (const char* end : {"/abort", "/return", "/throw", "/buffered"}) {
      std::string path = std::string(framing) + end;
      SCOPED_TRACE(path);
      RawConnection c = Connect();
      ASSERT_TRUE(c.Send(Get(path) + Get("/never")));
      std::string wire = c.ReadUntilClose();
      size_t split = wire.find("\r\n\r\n");
      ASSERT_NE(split, std::string::npos) << wire;
      std::string head = wire.substr(0, split + 4);
      std::string body = wire.substr(split + 4);
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
      if (std::string(framing) == "/len") {
        EXPECT_NE(head.find("\r\nContent-Length: 10\r\n"), std::string::npos) << head;
        EXPECT_EQ(body, "01234");
      } else {
        EXPECT_EQ(body, "5\r\n01234\r\n");
      }
    }
  }
  EXPECT_EQ(calls_, 8);
}

// A viewer that reads nothing holds the producer back: its writes wait, memory stays put.
TEST_F(ServerTest, HoldsBackTheProducerWhileTheViewerDoesNotRead) {
  constexpr int kPieces = 512;  // 32 MiB
  std::atomic<int> accepted{0};
  handler_ = [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    if (!(co_await w.StartStream(std::nullopt)).ok()) co_return;
    const std::string piece(kPiece, 'p');
    for (int i = 0; i < kPieces; ++i) {
      if (!(co_await w.WriteStream(piece)).ok()) co_return;
      ++accepted;
    }
    (void)co_await w.EndStream();
  };
  Start();
  RawConnection c = ConnectNarrow(port());
  ASSERT_TRUE(c.Send(Get("/")));
  std::this_thread::sleep_for(500ms);
  // The socket buffers on both sides hold a few MiB at most; without back-pressure the whole
  // body would have been taken by now.
  EXPECT_LT(accepted.load(), kPieces / 2);
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), kPieces * kPiece);
  EXPECT_EQ(accepted.load(), kPieces);
}

TEST_F(ServerTest, TellsTheProducerWhenTheViewerLeavesMidStream) {
  std::promise<std::string> seen;
  handler_ = [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    (void)co_await w.StartStream(std::nullopt);
    (void)co_await w.WriteStream("first");
    if (r.path == "/waiting") {
      // Waiting for the next piece from elsewhere: the request's cancellation ends the wait.
      asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
      std::atomic<bool> fired{false};
      r.cancellation.assign([&](asio::cancellation_type) {
        fired = true;
        timer.cancel();
      });
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      seen.set_value(fired ? "cancelled" : "timer ran out");
      co_return;
    }
    // Writing: a write fails once the viewer is gone.
    const std::string piece(kPiece, 'w');
    for (int i = 0; i < 100000; ++i) {
      Result<size_t> sent = co_await w.WriteStream(piece);
      if (!sent.ok()) {
        seen.set_value(sent.error().message());
        co_return;
      }
    }
    seen.set_value("all written");
  };
  Start();
  for (const char* path : {"/waiting", "/writing"}) {
    SCOPED_TRACE(path);
    seen = {};
    RawConnection c = ConnectNarrow(port());
    ASSERT_TRUE(c.Send(Get(path)));
    std::string got;
    while (got.find("first") == std::string::npos && got.size() < 4096) {
      char buf[256];
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(got.find("first"), std::string::npos);
    c.Close();
    auto result = seen.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    std::string outcome = result.get();
    if (std::string(path) == "/waiting") {
      EXPECT_EQ(outcome, "cancelled");
    } else {
      EXPECT_EQ(outcome, texts::kViewerGone);
    }
  }
}

// The write time-out bounds each write of a streamed reply, not the whole of it.
TEST_F(ServerTest, BoundsEachStreamedWriteByTheWriteTimeout) {
  std::promise<std::string> stuck;
  handler_ = [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    (void)co_await w.StartStream(std::nullopt);
    if (r.path == "/slow-producer") {
      for (int i = 0; i < 3; ++i) {
        co_await Sleep(600ms);
        (void)co_await w.WriteStream("piece;");
      }
      (void)co_await w.EndStream();
      co_return;
    }
    const std::string piece(kPiece, 's');
    for (int i = 0; i < 100000; ++i) {
      Result<size_t> sent = co_await w.WriteStream(piece);
      if (!sent.ok()) {
        stuck.set_value(sent.error().code() == Error::Code::kTimeout ? "timeout"
                                                                     : sent.error().message());
        co_return;
      }
    }
  };
  ServerOptions options;
  options.write_timeout_seconds = 1;
  Start(options);
  {
    RawConnection c = Connect();
    ASSERT_TRUE(c.Send(Get("/slow-producer")));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "piece;piece;piece;");
  }
  RawConnection c = ConnectNarrow(port());
  ASSERT_TRUE(c.Send(Get("/stuck-reader")));
  auto result = stuck.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), "timeout");
  c.set_timeout(20s);
  std::string wire = c.ReadUntilClose();
  EXPECT_EQ(wire.find("\r\n0\r\n\r\n"), std::string::npos);
}

TEST_F(ServerTest, ShutdownWaitsForAStreamedReply) {
  std::atomic<bool> entered{false};
  handler_ = [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    (void)co_await w.StartStream(std::nullopt);
    entered = true;
    for (int i = 0; i < 3; ++i) {
      co_await Sleep(100ms);
      (void)co_await w.WriteStream("more;");
    }
    (void)co_await w.EndStream();
  };
  Start();
  RawConnection c = Connect();
  ASSERT_TRUE(c.Send(Get("/")));
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  auto stopped = std::async(std::launch::async, [this] { return server_->Shutdown(5s); });
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "more;more;more;");
  EXPECT_TRUE(c.WaitForClose(5s));
  Status status = stopped.get();
  EXPECT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace relay::server
