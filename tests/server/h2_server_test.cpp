// The server's HTTP/2 streams through the same ResponseWriter and Request interfaces as
// HTTP/1.1: held and streamed replies, request bodies held or in pieces, cuts, and the
// cancellation a reset brings. Cleartext with prior knowledge, a frame-level peer.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

#include "server/server_fixture.h"
#include "support/h2_peer.h"

namespace relay::server {
namespace {

using namespace testing_support;
using relay::testing::H2Peer;

// HTTP/2's INTERNAL_ERROR, the code expected when the server has to cut a reply.
constexpr uint32_t kInternalError = 2;

class H2ServerTest : public ServerTest {
 protected:
  // The server must be started first, as the port is needed here. ASSERT cannot be used in a
  // function that returns a value, so failures are only recorded and the caller has to check for
  // null.
  std::unique_ptr<H2Peer> Peer() {
    auto peer = H2Peer::Connect(port());
    EXPECT_TRUE(peer);
    if (peer) {
      EXPECT_TRUE(peer->Start());
    }
    return peer;
  }
};

// The handlers below return this coroutine without awaiting it, so their lambda has returned
// before the pieces are sent. Taking the pieces by value keeps them in the coroutine's own frame;
// w is only referred to and must outlive it.
asio::awaitable<void> StreamPieces(ResponseWriter& w, std::optional<uint64_t> length,
                                   std::vector<std::string> pieces, bool end) {
  w.header().Set("Content-Type", "application/octet-stream");
  Status started = co_await w.StartStream(length);
  if (!started.ok()) co_return;
  for (const std::string& piece : pieces) {
    // A failed write ends the handler without EndStream, so a broken stream is not reported as
    // complete.
    if (!(co_await w.WriteStream(piece)).ok()) co_return;
  }
  // Without this the handler simply returns with the stream still open, which is how a case makes
  // the server cut the reply.
  if (end) (void)co_await w.EndStream();
}

TEST_F(H2ServerTest, RepliesHeldAndStreamed) {
  // Far above HTTP/2's default flow-control window of 65535 bytes, so it does not pass as one
  // small frame.
  const std::string big(700 * 1024, 'z');
  struct Case {
    const char* name;
    std::string method;
    Handler handler;
    int status;
    // For a case with a reset this is only the most that may arrive, not the exact body.
    std::string body;
    std::optional<uint32_t> reset;  // the stream is reset with this code instead
    std::string length;             // content-length expected ("" for none)
  };
  // The held reply is 7 bytes, "held /p". HEAD keeps the declared length 10 but carries no body.
  // In the cut cases the declared length cannot be met or the end is missing, or the handler
  // aborts, and then its held text must not be sent.
  const std::vector<Case> cases = {
      {"held", "GET",
       [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
         w.header().Set("X-Version", std::to_string(r.version));
         w.Write("held " + r.path);
         co_return;
       },
       200, "held /p", std::nullopt, "7"},
      {"streamed with its length", "GET",
       [&](ResponseWriter& w, Request&) {
         return StreamPieces(w, big.size() + 2, {big, "!!"}, true);
       },
       200, big + "!!", std::nullopt, std::to_string(big.size() + 2)},
      {"streamed without length", "GET",
       [](ResponseWriter& w, Request&) {
         return StreamPieces(w, std::nullopt, {"a", "b", "c"}, true);
       },
       200, "abc", std::nullopt, ""},
      {"streamed HEAD: the head alone", "HEAD",
       [](ResponseWriter& w, Request&) { return StreamPieces(w, 10, {"0123456789"}, true); }, 200,
       "", std::nullopt, "10"},
      {"streamed, not ended", "GET",
       [](ResponseWriter& w, Request&) { return StreamPieces(w, std::nullopt, {"part"}, false); },
       200, "part", kInternalError, ""},
      {"streamed, shorter than declared", "GET",
       [](ResponseWriter& w, Request&) { return StreamPieces(w, 10, {"short"}, true); }, 200,
       "short", kInternalError, "10"},
      {"aborted by the handler", "GET",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         w.Write(std::string_view("never"));
         throw AbortHandler();
         co_return;
       },
       0, "", kInternalError, ""},
  };
  Start();
  auto peer = Peer();
  ASSERT_TRUE(peer);
  // Streams opened by a client have odd ids that must rise within a connection, hence 1 and steps
  // of 2.
  int32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection serves the whole table, so the handler is swapped only after the previous
    // stream has been read to its end or reset.
    handler_ = c.handler;
    ASSERT_TRUE(peer->Request(id, c.method, "/p"));
    ASSERT_TRUE(peer->ReadStream(id));
    const testing::H2Reply& reply = peer->replies()[id];
    id += 2;
    if (c.reset) {
      // Cut: whatever of it was still queued goes no further, and it never ends whole.
      EXPECT_EQ(reply.reset, c.reset);
      EXPECT_FALSE(reply.ended);
      EXPECT_LE(reply.body.size(), c.body.size());
      continue;
    }
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.size(), c.body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 700 KiB.
    EXPECT_TRUE(reply.body == c.body);
    EXPECT_EQ(reply.reset, c.reset);
    EXPECT_EQ(reply.Header("content-length"), c.length);
    if (std::string_view(c.name) == "held") {
      EXPECT_EQ(reply.Header("x-version"), "20");
    }
  }
  // The connection took every case.
  EXPECT_FALSE(peer->goaway());
}

TEST_F(H2ServerTest, RequestBodiesHeldAndInPieces) {
  ServerOptions options;
  // Lies between the two body sizes of the table, 1000 bytes and 2 MiB, so both ways of reading
  // are taken.
  options.stream_request_threshold_bytes = 64 * 1024;
  Start(options);
  handler_ = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string held;
    // There are three outcomes: an error, a null source with the whole body in held, or a source
    // from which the pieces are read.
    Result<BodySource*> source = co_await r.ReadOrStreamBody(held);
    if (!source.ok()) {
      w.WriteHeader(413);
      w.Write(source.error().message());
      co_return;
    }
    size_t pieces = 0;
    // Starting from held makes bytes already placed there count when a source follows.
    std::string all = held;
    if (*source != nullptr) {
      // An empty piece marks the end; the bound keeps a source that never ends from hanging the
      // test. For 2 MiB it is enough as long as pieces average about 210 bytes.
      for (int guard = 0; guard < 10000; ++guard) {
        Result<std::string> piece = co_await (*source)->Next();
        if (!piece.ok()) {
          w.WriteHeader(500);
          w.Write(piece.error().message());
          co_return;
        }
        if (piece->empty()) break;
        ++pieces;
        all += *piece;
      }
    }
    // Size and hash stand for the body, so 2 MiB need not travel back. std::hash promises equal
    // results only within one run of a program, which holds here as server and test share the
    // process.
    w.Write((pieces > 0 ? "pieces " : "held ") + std::to_string(all.size()) + " " +
            std::to_string(std::hash<std::string>{}(all)));
  };
  struct Case {
    const char* name;
    size_t size;
    bool declare;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"small, declared", 1000, true, "held "},
      {"small, undeclared", 1000, false, "held "},
      {"large, declared", 2 << 20, true, "pieces "},
      {"large, undeclared", 2 << 20, false, "pieces "},
  };
  auto peer = Peer();
  ASSERT_TRUE(peer);
  int32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, '\0');
    // The pattern repeats every 251 bytes, which does not divide a frame size such as 16384, so
    // lost or swapped frames change the hash.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
    testing::H2Fields fields;
    // Without this line the server cannot know the size beforehand and has to find out while
    // reading that the threshold is passed.
    if (c.declare) fields.emplace_back("content-length", std::to_string(c.size));
    // The last argument keeps the request open, as its body follows.
    ASSERT_TRUE(peer->Request(id, "POST", "/up", fields, false));
    ASSERT_TRUE(peer->SendBody(id, body));
    ASSERT_TRUE(peer->ReadStream(id));
    EXPECT_EQ(peer->replies()[id].body, c.prefix + std::to_string(c.size) + " " +
                                            std::to_string(std::hash<std::string>{}(body)));
    id += 2;
  }
}

TEST_F(H2ServerTest, AResetCancelsTheHandlerAndOtherStreamsGoOn) {
  Start();
  // The handler sets these flags while the test polls them, hence atomics.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> waiting{false};
  handler_ = [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path != "/slow") {
      w.Write(std::string_view("quick"));
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
    // The test waits for this before it resets the stream, so the reset meets a handler that is
    // already running.
    waiting = true;
    // Bound to the request's cancellation slot, the wait ends early with operation_aborted when
    // the stream is reset. as_tuple hands the error back as a value, so the handler goes on
    // instead of throwing.
    auto [ec] = co_await timer.async_wait(
        asio::bind_cancellation_slot(r.cancellation, asio::as_tuple(asio::use_awaitable)));
    cancelled = ec == asio::error::operation_aborted;
    // The stream is gone by now; this write must not disturb the connection, which the request on
    // stream 5 then confirms.
    w.Write(std::string_view("late"));
  };
  auto peer = Peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Request(1, "GET", "/slow"));
  ASSERT_TRUE(peer->Request(3, "GET", "/quick"));
  // Stream 3 is answered while stream 1 still waits, so a slow handler does not hold up the
  // others.
  ASSERT_TRUE(peer->ReadStream(3));
  EXPECT_EQ(peer->replies()[3].body, "quick");
  for (int i = 0; i < 500 && !waiting; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(peer->Reset(1));
  // At most 500 * 10 ms = 5 s, well under the 30 s timer, so a missing cancellation fails the test
  // before the timer runs out.
  for (int i = 0; i < 500 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled);
  ASSERT_TRUE(peer->Request(5, "GET", "/quick"));
  ASSERT_TRUE(peer->ReadStream(5));
  EXPECT_EQ(peer->replies()[5].body, "quick");
}

}  // namespace
}  // namespace relay::server
