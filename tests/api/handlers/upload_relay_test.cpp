// The relay between a viewer's streamed upload and the store call: bounded buffering, wake-ups,
// errors passed on, and Stop ending a read in progress.
#include "api/handlers/upload_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

namespace relay::api::handlers {
namespace {

using namespace std::chrono_literals;

// A viewer's body: pieces handed out as the test feeds them; a Next with nothing fed waits.
class FedBody final : public server::BodySource {
 public:
  explicit FedBody(asio::io_context& io) : wait_(io) {}

  asio::awaitable<Result<std::string>> Next() override {
    // Counted on entry, so a read that is still waiting counts too.
    ++reads_;
    while (pieces_.empty() && !stopped_) {
      // The timer never expires by itself; Feed and Stop wake the reader by cancelling it.
      // as_tuple turns the cancellation into a returned error code instead of an exception, and
      // the loop then checks its condition again.
      wait_.expires_at(asio::steady_timer::time_point::max());
      co_await wait_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // A stop wins over pieces still queued.
    if (stopped_) co_return Error("stopped", Error::Code::kCanceled);
    Result<std::string> piece = std::move(pieces_.front());
    pieces_.pop_front();
    co_return piece;
  }
  void Stop() override {
    stopped_ = true;
    wait_.cancel();
  }

  void Feed(Result<std::string> piece) {
    pieces_.push_back(std::move(piece));
    // Does nothing when no read is waiting; the next one finds the piece in the queue.
    wait_.cancel();
  }
  int reads() const { return reads_; }
  bool stopped() const { return stopped_; }

 private:
  asio::steady_timer wait_;
  std::deque<Result<std::string>> pieces_;
  int reads_ = 0;
  bool stopped_ = false;
};

class UploadRelayTest : public ::testing::Test {
 protected:
  void StartPump(size_t max_buffered) {
    relay_ = std::make_shared<UploadRelay>(std::nullopt, max_buffered, io_.get_executor());
    // The pump makes no progress until Run drives the io_context. The flag is set however the pump
    // ends, as the exception is ignored.
    asio::co_spawn(io_, relay_->Pump(body_), [this](std::exception_ptr) { pump_done_ = true; });
  }
  void Run() {
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this. The time limit is needed because a read waiting on its endless timer would otherwise
    // keep the loop going.
    io_.restart();
    io_.run_for(50ms);
  }
  std::string PullAll(bool& end, std::string& error, int& woken) {
    std::string out;
    char buffer[4096];
    for (;;) {
      // A pull that finds nothing leaves its wake-up with the relay, so woken must outlive the
      // next Run. end and error reflect the last pull only.
      auto pulled = relay_->Pull(std::span<char>(buffer), [&woken] { ++woken; });
      out.append(buffer, pulled.size);
      end = pulled.end;
      error = pulled.error;
      if (pulled.size == 0 || pulled.end) return out;
    }
  }

  // Must stay ahead of body_, whose timer is built on it.
  asio::io_context io_;
  FedBody body_{io_};
  std::shared_ptr<UploadRelay> relay_;
  bool pump_done_ = false;
};

TEST_F(UploadRelayTest, PiecesPassInOrderAndAnEmptyPullIsWokenByTheNext) {
  StartPump(1 << 20);
  Run();
  bool end = false;
  std::string error;
  int woken = 0;
  EXPECT_EQ(PullAll(end, error, woken), "");  // nothing yet: the wake-up stays
  body_.Feed(std::string("abc"));
  Run();
  EXPECT_EQ(woken, 1);
  body_.Feed(std::string("def"));
  body_.Feed(std::string());  // the end
  Run();
  EXPECT_EQ(PullAll(end, error, woken), "abcdef");
  EXPECT_TRUE(end);
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(pump_done_);
  EXPECT_FALSE(relay_->failure());
}

TEST_F(UploadRelayTest, AFullBufferStopsReadingTheViewerUntilAPullMakesRoom) {
  StartPump(10);
  // The bound is checked before a read, not against the piece to come: 6 bytes are below 10, so a
  // second piece is taken and the buffer reaches 12. Emptying it allows two more reads, and the
  // fifth piece stays with the viewer.
  for (int i = 0; i < 5; ++i) body_.Feed(std::string(6, static_cast<char>('a' + i)));
  Run();
  // Two pieces (12 bytes) fill the 10-byte bound; the viewer is read no further.
  EXPECT_EQ(body_.reads(), 2);
  bool end = false;
  std::string error;
  int woken = 0;
  EXPECT_EQ(PullAll(end, error, woken), "aaaaaabbbbbb");
  Run();
  EXPECT_EQ(body_.reads(), 4);
  EXPECT_EQ(PullAll(end, error, woken), "ccccccdddddd");
}

TEST_F(UploadRelayTest, TheViewersErrorReachesThePullAndIsKept) {
  StartPump(1 << 20);
  body_.Feed(std::string("partial"));
  body_.Feed(Error("unexpected EOF"));
  Run();
  bool end = false;
  std::string error;
  int woken = 0;
  EXPECT_EQ(PullAll(end, error, woken), "partial");
  // Pulling again shows that the error stays in place instead of being used up. end stays false,
  // so a broken upload can't pass for a complete one.
  PullAll(end, error, woken);
  EXPECT_EQ(error, "unexpected EOF");
  EXPECT_FALSE(end);
  ASSERT_TRUE(relay_->failure());
  EXPECT_EQ(relay_->failure()->message(), "unexpected EOF");
  EXPECT_TRUE(pump_done_);
}

TEST_F(UploadRelayTest, StopEndsAReadInProgressAndLaterPullsFail) {
  StartPump(1 << 20);
  Run();
  EXPECT_EQ(body_.reads(), 1);  // waiting on the viewer
  relay_->Stop();
  // The cancelled read resumes only when the loop runs, and the pump can finish only after that.
  Run();
  EXPECT_TRUE(body_.stopped());
  EXPECT_TRUE(pump_done_);
  bool end = false;
  std::string error;
  int woken = 0;
  PullAll(end, error, woken);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(relay_->failure());  // a stop is no failure of the viewer's
}

}  // namespace
}  // namespace relay::api::handlers
