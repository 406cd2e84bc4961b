/*
 * Runs a reply stream against an in-memory transport and checks the exact bytes, the result of
 * each call and the final state. Stream() does one whole run: it prepares the response head, calls
 * Start, writes the pieces in order, then ends or aborts, and condenses everything into an
 * Outcome. The coroutine runs on a local io_context until it finishes, so no sockets or threads
 * are involved. The tests compare outcomes for the different ways to frame a body, for a close the
 * transport demands, and for a write that fails at each stage.
 */
#include "server/stream_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/buffered_response.h"
#include "server/texts.h"

namespace relay::server {
namespace {

// Keeps what would go on the wire; fails the write numbered `fail_at` (0: the head).
class FakeTransport final : public StreamTransport {
 public:
  asio::awaitable<Status> Send(std::span<const asio::const_buffer> buffers) override {
    // The count goes up for failed writes too, and a failed write adds nothing to `wire`. The
    // default of -1 never matches, since counting starts at 0.
    if (writes++ == fail_at) co_return Error("broken pipe");
    // The buffers only refer to the caller's memory, so the bytes are copied before the call
    // returns.
    for (const auto& b : buffers) wire.append(static_cast<const char*>(b.data()), b.size());
    co_return Status{};
  }
  bool MustClose() override { return must_close; }
  void Cut(bool reset) override { cut = reset; }

  std::string wire;
  int writes = 0;
  int fail_at = -1;
  bool must_close = false;
  std::optional<bool> cut;  // set when cut: whether with a reset
};

// `results` follows the order of the calls: entry 0 is Start, then one entry per piece, then End.
// An abort adds no entry because it reports nothing.
struct Outcome {
  std::string head;
  std::string body;                  // the bytes after the head
  std::vector<std::string> results;  // per call: bytes reported, or the error
  bool ended = false;
  bool close_after = false;
  std::optional<bool> cut;
};

enum class Finish { kEnd, kAbort };

Outcome Stream(bool head_request, bool http10, int status, std::optional<uint64_t> length,
               const std::vector<std::string>& pieces, Finish finish, bool must_close = false,
               int fail_at = -1) {
  FakeTransport transport;
  transport.must_close = must_close;
  transport.fail_at = fail_at;
  ReplyFraming framing;
  framing.head_request = head_request;
  framing.http10 = http10;
  ReplyStream stream(transport, framing);
  BufferedResponse response;
  response.header().Set("Content-Type", "application/dicom");
  response.WriteHeader(status);
  Outcome out;
  asio::io_context io;
  // The coroutine uses the locals by reference; io.run() below completes it before they are read
  // or go out of scope.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Status started = co_await stream.Start(response, length);
        out.results.push_back(started.ok() ? "started" : started.error().message());
        // Writing goes on after a failure on purpose, so that the results also show what later
        // calls report.
        for (const std::string& piece : pieces) {
          Result<size_t> sent = co_await stream.Write(piece);
          out.results.push_back(sent.ok() ? std::to_string(*sent) : sent.error().message());
        }
        if (finish == Finish::kAbort) {
          stream.Abort(Error("store reset"));
        } else {
          Status ended = co_await stream.End();
          out.results.push_back(ended.ok() ? "ended" : ended.error().message());
        }
      },
      asio::detached);
  io.run();
  // The first blank line separates head and body. If the head was never written there is none, and
  // both stay empty.
  size_t split = transport.wire.find("\r\n\r\n");
  if (split != std::string::npos) {
    // Keeps the CRLF of the last header line, so that a search for a line enclosed in CRLFs finds
    // that one too.
    out.head = transport.wire.substr(0, split + 2);
    out.body = transport.wire.substr(split + 4);
  }
  out.ended = stream.ended();
  out.close_after = stream.close_after();
  out.cut = transport.cut;
  return out;
}

TEST(ReplyStream, FramesTheBodyAsTheHeadAnnounces) {
  const std::string too_short(texts::kStreamTooShort);
  const std::string too_long(texts::kStreamTooLong);
  struct Case {
    const char* name;
    bool head_request, http10;
    int status;
    // Without a length, HTTP/1.1 uses chunks and HTTP/1.0 runs until the close. The 304 case
    // passes 7 and still expects no Content-Length.
    std::optional<uint64_t> length;
    std::vector<std::string> pieces;
    Finish finish;
    std::vector<std::string> lines;   // framing lines the head carries
    std::vector<std::string> absent;  // header names it must not carry
    // Chunk sizes are hexadecimal, so 17 bytes are headed "11". The empty piece must leave no
    // trace, because a chunk of size zero would end the body early.
    std::string body;
    // With 3 bytes declared, "ab" leaves room for one, so "cd" is refused whole and not cut to
    // fit. From then on both Write and End report that the stream is over.
    std::vector<std::string> results;
    bool ended, close_after;
    // Empty when the reply was not cut, otherwise whether by a reset. An HTTP/1.0 body without a
    // length ends at the close, so only a reset tells the client that it is incomplete; elsewhere
    // the missing bytes or last chunk do.
    std::optional<bool> cut;
  } cases[] = {
      {"known length",
       false,
       false,
       200,
       5,
       {"ab", "cde"},
       Finish::kEnd,
       {"Content-Length: 5"},
       {"Transfer-Encoding", "Connection"},
       "abcde",
       {"started", "2", "3", "ended"},
       true,
       false,
       std::nullopt},
      {"chunked",
       false,
       false,
       200,
       std::nullopt,
       {"ab", "", "0123456789abcdefg"},
       Finish::kEnd,
       {"Transfer-Encoding: chunked"},
       {"Content-Length", "Connection"},
       "2\r\nab\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n",
       {"started", "2", "0", "17", "ended"},
       true,
       false,
       std::nullopt},
      {"HTTP/1.0 until close",
       false,
       true,
       200,
       std::nullopt,
       {"ab", "c"},
       Finish::kEnd,
       {},
       {"Content-Length", "Transfer-Encoding", "Connection"},
       "abc",
       {"started", "2", "1", "ended"},
       true,
       true,
       std::nullopt},
      {"HTTP/1.0 known length kept alive",
       false,
       true,
       200,
       3,
       {"abc"},
       Finish::kEnd,
       {"Content-Length: 3", "Connection: keep-alive"},
       {"Transfer-Encoding"},
       "abc",
       {"started", "3", "ended"},
       true,
       false,
       std::nullopt},
      {"HEAD announces the length",
       true,
       false,
       200,
       5,
       {"ab"},
       Finish::kEnd,
       {"Content-Length: 5"},
       {"Transfer-Encoding"},
       "",
       {"started", "0", "ended"},
       true,
       false,
       std::nullopt},
      {"HEAD without a length",
       true,
       false,
       200,
       std::nullopt,
       {},
       Finish::kEnd,
       {},
       {"Content-Length", "Transfer-Encoding"},
       "",
       {"started", "ended"},
       true,
       false,
       std::nullopt},
      {"204",
       false,
       false,
       204,
       std::nullopt,
       {"ab"},
       Finish::kEnd,
       {},
       {"Content-Length", "Transfer-Encoding"},
       "",
       {"started", "0", "ended"},
       true,
       false,
       std::nullopt},
      {"304",
       false,
       false,
       304,
       7,
       {},
       Finish::kEnd,
       {},
       {"Content-Length", "Transfer-Encoding", "Content-Type"},
       "",
       {"started", "ended"},
       true,
       false,
       std::nullopt},
      {"fewer bytes than declared",
       false,
       false,
       200,
       5,
       {"ab"},
       Finish::kEnd,
       {"Content-Length: 5"},
       {},
       "ab",
       {"started", "2", too_short},
       false,
       false,
       false},
      {"more bytes than declared",
       false,
       false,
       200,
       3,
       {"ab", "cd", "e"},
       Finish::kEnd,
       {"Content-Length: 3"},
       {},
       "ab",
       {"started", "2", too_long, std::string(texts::kStreamOver), std::string(texts::kStreamOver)},
       false,
       false,
       false},
      {"chunked abort: no last chunk",
       false,
       false,
       200,
       std::nullopt,
       {"ab"},
       Finish::kAbort,
       {"Transfer-Encoding: chunked"},
       {},
       "2\r\nab\r\n",
       {"started", "2"},
       false,
       false,
       false},
      {"HTTP/1.0 abort resets",
       false,
       true,
       200,
       std::nullopt,
       {"ab"},
       Finish::kAbort,
       {},
       {},
       "ab",
       {"started", "2"},
       false,
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Stream(c.head_request, c.http10, c.status, c.length, c.pieces, c.finish);
    for (const std::string& line : c.lines) {
      // The CRLFs on both sides make this match a complete header line, not a part of one.
      EXPECT_NE(out.head.find("\r\n" + line + "\r\n"), std::string::npos) << out.head;
    }
    for (const std::string& name : c.absent) {
      EXPECT_EQ(out.head.find("\r\n" + name + ":"), std::string::npos) << out.head;
    }
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.results, c.results);
    EXPECT_EQ(out.ended, c.ended);
    EXPECT_EQ(out.close_after, c.close_after);
    EXPECT_EQ(out.cut, c.cut);
  }
}

TEST(ReplyStream, AnnouncesTheCloseItMustMake) {
  // The two declared bytes are all sent, so the close here stems only from the transport's demand.
  Outcome out = Stream(false, false, 200, 2, {"ab"}, Finish::kEnd, /*must_close=*/true);
  EXPECT_NE(out.head.find("\r\nConnection: close\r\n"), std::string::npos) << out.head;
  EXPECT_TRUE(out.ended);
  EXPECT_TRUE(out.close_after);
}

TEST(ReplyStream, AFailedWriteCutsTheReply) {
  // One chunked piece takes three writes: 0 is the head, 1 the chunk and 2 the last chunk. They
  // line up with Start, Write and End, which is why `fail_at` also serves as the index into the
  // results.
  for (int fail_at : {0, 1, 2}) {
    SCOPED_TRACE(fail_at);
    Outcome out = Stream(false, false, 200, std::nullopt, {"ab"}, Finish::kEnd, false, fail_at);
    EXPECT_FALSE(out.ended);
    // No reset is expected, as the missing last chunk already shows that the body is incomplete.
    EXPECT_EQ(out.cut, false);
    // The failing call reports the transport's error; nothing after it is sent.
    ASSERT_GT(out.results.size(), static_cast<size_t>(fail_at));
    EXPECT_EQ(out.results[fail_at], "broken pipe");
    // A last chunk after a failure would make the client take a truncated body for a complete one.
    EXPECT_EQ(out.body.find("0\r\n\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace relay::server
