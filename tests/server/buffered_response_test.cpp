/*
 * Runs the stream calls of BufferedResponse in a coroutine on a local io_context, then checks what
 * was kept: body, declared length, whether it ended and any failure. The accepted order is
 * StartStream, WriteStream, EndStream; the first test varies lengths and slips in a plain Write,
 * the second breaks the order. io.run() returns once the coroutine has finished, so the checks
 * after it see the final state.
 */
#include "server/buffered_response.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "server/texts.h"

namespace relay::server {
namespace {

// Without a connection (a handler run in a test), a streamed reply is kept for inspection with
// the same rules as on the wire.
TEST(BufferedResponse, KeepsAStreamedReplyWhenNoConnectionTakesIt) {
  struct Case {
    const char* name;
    std::optional<uint64_t> length;
    bool write_after_start;  // a synchronous Write once the head is out
    std::string body;
    bool ended;
    std::string failure;  // "" for none
  } cases[] = {
      {"declared and whole", 5, false, "abcde", true, ""},
      {"no length", std::nullopt, false, "abcde", true, ""},
      {"fewer bytes than declared", 9, false, "abcde", false, std::string(texts::kStreamTooShort)},
      {"more bytes than declared", 3, false, "ab", false, std::string(texts::kStreamTooLong)},
      {"written outside", std::nullopt, true, "ab", false,
       std::string(texts::kStreamWrittenOutside)},
  };
  // A piece that would pass the declared length is refused whole: with 3 declared, ab is kept and
  // cde dropped, not cut to c. With 9 declared the five bytes are all kept, and only the end shows
  // that some are missing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferedResponse w;
    w.Write(std::string_view("dropped: written before the stream began"));
    asio::io_context io;
    // co_spawn keeps the lambda alive until its coroutine ends.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // EXPECT, not ASSERT: a fatal assertion uses a plain return, which a coroutine does not
          // allow.
          EXPECT_TRUE((co_await w.StartStream(c.length)).ok());
          (void)co_await w.WriteStream("ab");
          if (c.write_after_start) {
            // Besides taking no bytes, this call fails the stream, so the cde that follows is
            // dropped and the stream does not count as ended.
            EXPECT_EQ(w.Write(std::string_view("x")), 0u);
          }
          (void)co_await w.WriteStream("cde");
          (void)co_await w.EndStream();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(w.streamed());
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.stream_length(), c.length);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.stream_ended(), c.ended);
    EXPECT_EQ(w.stream_failure() ? w.stream_failure()->message() : "", c.failure);
  }
}

TEST(BufferedResponse, RefusesStreamCallsOutOfOrder) {
  BufferedResponse w;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Result<size_t> early = co_await w.WriteStream("x");
        EXPECT_TRUE(!early.ok() && early.error().message() == texts::kStreamNotStarted);
        // The early write leaves no trace, so the stream can still be started after it.
        EXPECT_FALSE(w.streamed());
        EXPECT_TRUE((co_await w.StartStream(std::nullopt)).ok());
        Status again = co_await w.StartStream(std::nullopt);
        EXPECT_TRUE(!again.ok() && again.error().message() == texts::kStreamStartedTwice);
        EXPECT_TRUE((co_await w.EndStream()).ok());
        Result<size_t> late = co_await w.WriteStream("x");
        EXPECT_TRUE(!late.ok() && late.error().message() == texts::kStreamOver);
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(w.stream_ended());
  // Calls out of order are refused through their own results only; they do not mark the stream as
  // failed, unlike the cases above.
  EXPECT_FALSE(w.stream_failure().has_value());
}

}  // namespace
}  // namespace relay::server
