// Large request bodies handed to the handler in pieces, through a real server on loopback.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <string>

#include "server/server_fixture.h"

namespace relay::server {
namespace {

using namespace testing_support;

// Compared with the byte count inclusively: the cases below expect a body of exactly 1024 bytes to
// be held whole, and larger ones to be streamed.
constexpr uint64_t kThreshold = 1024;

// The byte at `offset` of every generated body.
char BodyByte(uint64_t offset) {
  // The offset / 4093 term moves the 26-letter cycle on by one every 4093 bytes, so a lost or
  // repeated run whose length is a multiple of 26 can still be noticed. Offset 0 gives 'a', offset
  // 1 gives 'h', and offset 4093 gives 'a' where the plain cycle would give 'z'.
  return static_cast<char>('a' + (offset * 7 + offset / 4093) % 26);
}

std::string MakeBody(uint64_t size) {
  std::string out(size, '\0');
  for (uint64_t i = 0; i < size; ++i) out[i] = BodyByte(i);
  return out;
}

// The last data chunk may be short: 1024 bytes cut by 100 become ten chunks headed "64" and one of
// 24 bytes headed "18". An empty body yields the last chunk alone. `chunk` must not be zero, or
// the loop would never advance.
std::string Chunked(std::string_view body, size_t chunk) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += chunk) {
    std::string_view part = body.substr(at, chunk);
    char line[24];
    snprintf(line, sizeof line, "%zx\r\n", part.size());
    out.append(line).append(part).append("\r\n");
  }
  return out.append("0\r\n\r\n");
}

// Chunked coding without its last chunk.
std::string Unterminated(std::string chunked) { return chunked.substr(0, chunked.size() - 5); }

// "whole <bytes>" for a held body, "pieces <bytes> <max piece> intact|damaged" for a streamed
// one, "error <message>" when reading failed.
asio::awaitable<std::string> Consume(Request& r) {
  std::string held;
  Result<BodySource*> source = co_await r.ReadOrStreamBody(held);
  if (!source.ok()) co_return "error " + source.error().message();
  // A null source with an ok result means that the body was read whole into `held`.
  if (*source == nullptr) {
    // The expected text is generated at the length received, so a body cut short shows in the byte
    // count, not as damage.
    bool intact = held == MakeBody(held.size());
    co_return "whole " + std::to_string(held.size()) + (intact ? " intact" : " damaged");
  }
  uint64_t total = 0;
  size_t largest = 0;
  bool intact = true;
  // An empty piece marks the end of the body; the guard keeps a source that never reports one from
  // hanging the test.
  for (int guard = 0; guard < 1000000; ++guard) {
    Result<std::string> piece = co_await (*source)->Next();
    if (!piece.ok()) co_return "error " + piece.error().message();
    if (piece->empty()) break;
    // `total` is still the offset of this piece's first byte here, so it may only be advanced
    // after the comparison.
    for (size_t i = 0; i < piece->size(); ++i)
      intact = intact && (*piece)[i] == BodyByte(total + i);
    total += piece->size();
    largest = std::max(largest, piece->size());
  }
  // Piece sizes depend on how the bytes arrive, so the answer only says whether the largest stayed
  // within 327680 bytes.
  co_return "pieces " + std::to_string(total) + (largest <= 320 * 1024 ? " bounded" : " large") +
      (intact ? " intact" : " damaged");
}

class StreamedBodyTest : public ServerTest {
 protected:
  // The handler answers with the summary from Consume, so a test learns from the reply body how
  // the request body reached the handler.
  void StartStreaming(uint64_t limit = 0, int64_t read_timeout_seconds = 0) {
    handler_ = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      w.Write(co_await Consume(r));
    };
    ServerOptions options;
    options.stream_request_threshold_bytes = kThreshold;
    options.max_request_body_bytes = limit;
    options.read_timeout_seconds = read_timeout_seconds;
    Start(options);
  }
};

// Each line in `framing` must bring its own CRLF, because the one appended here is the blank line
// that ends the head.
std::string Post(std::string_view framing) {
  return "POST /up HTTP/1.1\r\nHost: t\r\n" + std::string(framing) + "\r\n";
}

TEST_F(StreamedBodyTest, HandsALargeBodyOverInPieces) {
  StartStreaming();
  // 3 << 20 is 3145728, the number written out in the Content-Length and in the expected answers;
  // they must change together.
  const std::string large = MakeBody(3 << 20);
  const std::string small = MakeBody(kThreshold);
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"declared over the threshold", Post("Content-Length: 3145728\r\n") + large,
       "pieces 3145728 bounded intact"},
      {"chunked, grown over it", Post("Transfer-Encoding: chunked\r\n") + Chunked(large, 1000),
       "pieces 3145728 bounded intact"},
      {"declared at the threshold: held", Post("Content-Length: 1024\r\n") + small,
       "whole 1024 intact"},
      {"chunked within it: held", Post("Transfer-Encoding: chunked\r\n") + Chunked(small, 100),
       "whole 1024 intact"},
  };
  // All cases share one connection, so body bytes left unread by one case would be taken for the
  // start of the next request.
  RawConnection c = Connect();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c.Send(k.request));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, k.answer);
    EXPECT_FALSE(reply->HasHeader("Connection"));  // the body was read to its end: kept alive
  }
}

TEST_F(StreamedBodyTest, ReportsBodyErrorsThroughTheSource) {
  // The limit is 65536 bytes: the 40000-byte body fits, so its cases fail for their own reason,
  // while the 100000-byte ones exceed it. The declared one sends no body at all, so the refusal
  // has to come from the head alone.
  StartStreaming(/*limit=*/64 * 1024);
  const std::string body = MakeBody(40000);
  struct Case {
    const char* name;
    std::string request;
    bool cut_short;  // the viewer stops sending and half-closes
    std::string answer;
  } cases[] = {
      {"malformed chunk",
       Post("Transfer-Encoding: chunked\r\n") + Unterminated(Chunked(body, 2000)) +
           "zz\r\nhello\r\n0\r\n\r\n",
       false, "error malformed chunked encoding"},
      {"chunked over the limit",
       Post("Transfer-Encoding: chunked\r\n") + Chunked(MakeBody(100000), 4000), false,
       "error http: request body too large"},
      {"declared over the limit", Post("Content-Length: 100000\r\n"), false,
       "error http: request body too large"},
      {"viewer gone", Post("Content-Length: 40000\r\n") + body.substr(0, 5000), true,
       "error unexpected EOF"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A failed body leaves no known start for a next request, so each case gets its own
    // connection.
    RawConnection c = Connect();
    ASSERT_TRUE(c.Send(k.request));
    // Closing only the sending side lets the server see the end after 5000 of 40000 bytes while
    // the reply can still be read.
    if (k.cut_short) c.ShutdownWrite();
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, k.answer);
  }
}

TEST_F(StreamedBodyTest, SendsContinueWhenTheFirstPieceIsAskedFor) {
  StartStreaming();
  const std::string body = MakeBody(2 << 20);
  RawConnection c = Connect();
  // Only the head goes out here. The body waits until the interim reply has been read, so a server
  // that waited for the body first would get no further.
  ASSERT_TRUE(c.Send(Post("Content-Length: 2097152\r\nExpect: 100-continue\r\n")));
  auto interim = c.ReadReply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.Send(body));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "pieces 2097152 bounded intact");
}

// The read time-out bounds each read of a streamed body, not the whole of it.
TEST_F(StreamedBodyTest, BoundsEachReadByTheReadTimeout) {
  StartStreaming(0, /*read_timeout_seconds=*/1);
  const std::string body = MakeBody(4000);
  for (bool falls_silent : {false, true}) {
    SCOPED_TRACE(falls_silent ? "falls silent" : "slow but steady");
    RawConnection c = Connect();
    ASSERT_TRUE(c.Send(Post("Content-Length: 4000\r\n")));
    // The steady run sends 1000 bytes every 600 ms: the body takes longer than the 1 s time-out in
    // total, but no gap reaches it. The silent run stops after 2000 bytes, so the next read has to
    // time out.
    for (int i = 0; i < (falls_silent ? 2 : 4); ++i) {
      ASSERT_TRUE(c.Send(std::string_view(body).substr(i * 1000, 1000)));
      std::this_thread::sleep_for(600ms);
    }
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, falls_silent ? "error i/o timeout" : "pieces 4000 bounded intact");
  }
}

// While the handler does not pull, the server stops reading: the viewer's sending stalls.
TEST_F(StreamedBodyTest, HoldsTheViewerBackWhileTheHandlerDoesNotPull) {
  // Must be far more than the socket buffers on both sides can take in, or the sending would
  // finish without any help from the handler.
  constexpr uint64_t kSize = uint64_t{96} << 20;
  std::atomic<bool> release{false};
  std::atomic<uint64_t> received{0};
  handler_ = [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string held;
    Result<BodySource*> source = co_await r.ReadOrStreamBody(held);
    if (!source.ok() || *source == nullptr) co_return;
    for (int guard = 0; guard < 10000000; ++guard) {
      Result<std::string> piece = co_await (*source)->Next();
      if (!piece.ok() || piece->empty()) break;
      received += piece->size();
      // After its first piece the handler waits here until the test sets `release`, so nothing
      // more is pulled; once it is set, the remaining pieces pass without waiting.
      if (!release) co_await WaitFor(release, 20s);
    }
    w.Write(std::to_string(received.load()));
  };
  ServerOptions options;
  options.stream_request_threshold_bytes = kThreshold;
  Start(options);
  RawConnection c = Connect();
  ASSERT_TRUE(c.Send(Post("Content-Length: " + std::to_string(kSize) + "\r\n")));
  const std::string block(1 << 20, 'b');
  uint64_t sent = 0;
  // Send without blocking until the kernel takes no more for a while.
  for (int idle = 0; idle < 30 && sent < kSize;) {
    ssize_t n = ::send(c.fd(), block.data(), std::min<uint64_t>(block.size(), kSize - sent),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      // Any progress starts the count again, so the loop ends only after 30 refusals in a row,
      // about 300 ms without a byte accepted.
      idle = 0;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++idle;
      std::this_thread::sleep_for(10ms);
    } else {
      FAIL() << "send failed";
    }
  }
  // Less than 48 MiB sent shows that the sender was held back, and less than 1 MiB received shows
  // that the handler did not get the rest.
  EXPECT_LT(sent, kSize / 2);
  EXPECT_LT(received.load(), uint64_t{1} << 20);
  // Has to come before the remaining sends, which could otherwise block on full buffers while the
  // handler still waits.
  release = true;
  while (sent < kSize) {
    const size_t n = std::min<uint64_t>(block.size(), kSize - sent);
    ASSERT_TRUE(c.Send(std::string_view(block).substr(0, n)));
    sent += n;
  }
  // The count equals the declared size only if the stall lost no bytes.
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, std::to_string(kSize));
}

}  // namespace
}  // namespace relay::server
