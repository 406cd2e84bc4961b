/*
 * Checks that the recorder notes the status and the bytes of a reply while passing calls on to the
 * writer it wraps. SpyWriter stands at the bottom and logs what reaches it as short strings, so
 * each table row can compare both the recorded numbers and the exact calls passed through. The
 * later tests use a real buffered reply to show that headers are shared and that a moved body is
 * not copied, even through two recorders.
 */
#include "api/middleware/response_recorder.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <limits>

#include "server/buffered_response.h"

namespace relay::api::middleware {
namespace {

// Notes every call that reaches it; accepts at most `accept` bytes per write.
class SpyWriter final : public server::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void WriteHeader(int status) override { calls.push_back("H" + std::to_string(status)); }
  size_t Write(std::string_view data) override {
    // With `accept` at 2, writing "abcd" logs "Wab" and returns 2, which lets a test tell accepted
    // bytes from offered ones.
    size_t n = std::min(data.size(), accept);
    calls.push_back("W" + std::string(data.substr(0, n)));
    return n;
  }
  size_t Write(std::string&& data) override { return Write(std::string_view(data)); }
  void Flush() override { calls.push_back("F"); }
  asio::awaitable<Status> StartStream(std::optional<uint64_t> length) override {
    // A declared length of 9 is logged as "S9", and an unknown one as "S-".
    calls.push_back("S" + (length ? std::to_string(*length) : std::string("-")));
    co_return Status{};
  }
  // Reports `accept` bytes sent at most, as a HEAD reply reports none.
  asio::awaitable<Result<size_t>> WriteStream(std::string_view piece) override {
    // Logs the whole piece before any limit or failure applies, unlike Write. A row can therefore
    // show "Pab" as passed on and still count 0 bytes.
    calls.push_back("P" + std::string(piece));
    if (fail_writes) co_return Error("write failed");
    co_return std::min(piece.size(), accept);
  }
  asio::awaitable<Status> EndStream() override {
    calls.push_back("E");
    co_return Status{};
  }
  void AbortStream(const Error& cause) override { calls.push_back("A" + cause.message()); }

  http::Headers headers;
  std::vector<std::string> calls;
  size_t accept = std::numeric_limits<size_t>::max();
  bool fail_writes = false;
};

TEST(ResponseRecorder, Table) {
  // The first final status wins and later ones are not passed on. 1xx statuses are passed without
  // being recorded, except 101, which is final. A write with no status before it sends 200 first,
  // even when empty, but not after a flush: then the recorded status stays 0.
  struct Row {
    const char* name;
    std::vector<std::string> ops;  // "H<status>", "W<bytes>", "F"
    size_t accept;
    int status;
    uint64_t bytes;
    std::vector<std::string> passed;
  } rows[] = {
      {"nothing written", {}, SIZE_MAX, 0, 0, {}},
      {"one status", {"H404"}, SIZE_MAX, 404, 0, {"H404"}},
      {"later status dropped", {"H404", "H500"}, SIZE_MAX, 404, 0, {"H404"}},
      {"informational passed, not recorded", {"H103", "H200"}, SIZE_MAX, 200, 0, {"H103", "H200"}},
      {"100 passed, not recorded", {"H100", "W"}, SIZE_MAX, 200, 0, {"H100", "H200", "W"}},
      {"101 is final", {"H101", "H200"}, SIZE_MAX, 101, 0, {"H101"}},
      {"body first records 200", {"Wabc"}, SIZE_MAX, 200, 3, {"H200", "Wabc"}},
      {"status then body", {"H204", "Wab", "Wc"}, SIZE_MAX, 204, 3, {"H204", "Wab", "Wc"}},
      {"status after body dropped", {"Wa", "H500"}, SIZE_MAX, 200, 1, {"H200", "Wa"}},
      {"flush sets the flag only", {"F", "Wab"}, SIZE_MAX, 0, 2, {"F", "Wab"}},
      {"status after flush dropped", {"F", "H500"}, SIZE_MAX, 0, 0, {"F"}},
      {"accepted bytes counted", {"Wabcd"}, 2, 200, 2, {"H200", "Wab"}},
  };
  for (const auto& r : rows) {
    SpyWriter spy;
    spy.accept = r.accept;
    ResponseRecorder rec(spy);
    for (const std::string& op : r.ops) {
      if (op[0] == 'H') rec.WriteHeader(std::stoi(op.substr(1)));
      // A lone "W" gives an empty piece, so it stands for a write of no bytes.
      if (op[0] == 'W') rec.Write(std::string_view(op).substr(1));
      if (op[0] == 'F') rec.Flush();
    }
    EXPECT_EQ(rec.status(), r.status) << r.name;
    EXPECT_EQ(rec.bytes(), r.bytes) << r.name;
    EXPECT_EQ(spy.calls, r.passed) << r.name;
  }
}

// A streamed reply passes through whole; the bytes counted are those the writer reports sent.
TEST(ResponseRecorder, StreamedReplies) {
  struct Row {
    const char* name;
    int status;  // 0: none written before the stream
    size_t accept;
    bool fail_writes;
    bool abort;
    int recorded_status;
    uint64_t bytes;
    std::vector<std::string> passed;
  } rows[] = {
      {"status before", 206, SIZE_MAX, false, false, 206, 5, {"H206", "S9", "Pab", "Pcde", "E"}},
      {"no status", 0, SIZE_MAX, false, false, 200, 5, {"H200", "S9", "Pab", "Pcde", "E"}},
      {"nothing sent", 0, 0, false, false, 200, 0, {"H200", "S9", "Pab", "Pcde", "E"}},
      {"failed writes", 0, SIZE_MAX, true, false, 200, 0, {"H200", "S9", "Pab", "Pcde", "E"}},
      {"aborted", 0, SIZE_MAX, false, true, 200, 5, {"H200", "S9", "Pab", "Pcde", "Acut"}},
  };
  for (const auto& r : rows) {
    SpyWriter spy;
    spy.accept = r.accept;
    spy.fail_writes = r.fail_writes;
    ResponseRecorder rec(spy);
    if (r.status != 0) rec.WriteHeader(r.status);
    asio::io_context io;
    // The results are discarded on purpose, so that a failed write does not end the sequence and
    // the row can show the later calls still passing. "ab" and "cde" make the 5 bytes expected,
    // while the declared 9 only has to arrive unchanged.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await rec.StartStream(9);
          (void)co_await rec.WriteStream("ab");
          (void)co_await rec.WriteStream("cde");
          if (r.abort) {
            rec.AbortStream(Error("cut"));
          } else {
            (void)co_await rec.EndStream();
          }
        },
        asio::detached);
    // Returns once the coroutine has finished. Only then are the recorder's numbers final, and the
    // locals it captured by reference stay alive until that point.
    io.run();
    EXPECT_EQ(rec.status(), r.recorded_status) << r.name;
    EXPECT_EQ(rec.bytes(), r.bytes) << r.name;
    EXPECT_EQ(spy.calls, r.passed) << r.name;
  }
}

TEST(ResponseRecorder, HeadersAreTheWrappedWritersOwn) {
  server::BufferedResponse inner;
  ResponseRecorder rec(inner);
  rec.header().Set("X-Test", "1");
  // Compares addresses, because a copy with equal contents would lose headers set after the copy
  // was made.
  EXPECT_EQ(&rec.header(), &inner.header());
  EXPECT_EQ(inner.headers().Get("X-Test"), "1");
}

TEST(ResponseRecorder, NestedRecordersPassAMovedBodyWithoutCopying) {
  server::BufferedResponse inner;
  ResponseRecorder outer(inner);
  // Passing `outer` itself would match the copy constructor better than the one that takes a
  // writer. Going through the base reference makes the second recorder wrap the first.
  server::ResponseWriter& outer_writer = outer;
  ResponseRecorder audit(outer_writer);
  // 1 MiB is far too long for a string's internal buffer, so the text sits on the heap and a move
  // keeps its address. A short body could change address even when moved.
  std::string body(1 << 20, 'x');
  const char* data = body.data();
  EXPECT_EQ(audit.Write(std::move(body)), size_t{1} << 20);
  EXPECT_EQ(inner.body().data(), data);
  EXPECT_EQ(audit.bytes(), uint64_t{1} << 20);
  EXPECT_EQ(outer.bytes(), uint64_t{1} << 20);
  EXPECT_EQ(audit.status(), 200);
  EXPECT_EQ(outer.status(), 200);
  EXPECT_EQ(inner.written_status(), 200);
}

}  // namespace
}  // namespace relay::api::middleware
