#include "upstream/body_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace relay::upstream {
namespace {

// Runs the pipe's handlers and hooks on one io_context driven by the test.
class BodyStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = std::make_shared<BodyStream>(8);
    stream_->Attach(
        BodyStream::Producer{io_.get_executor(), [this] { ++resumed_; }, [this] { ++cancelled_; }});
  }

  // Starts a pull whose result lands in `pieces_`.
  void Pull(asio::cancellation_slot slot = {}) {
    stream_->Next(asio::bind_cancellation_slot(
        slot, asio::bind_executor(
                  io_, [this](BodyStream::Piece piece) { pieces_.push_back(std::move(piece)); })));
  }
  void Drain() {
    io_.poll();
    io_.restart();
  }

  asio::io_context io_;
  std::shared_ptr<BodyStream> stream_;
  std::vector<BodyStream::Piece> pieces_;
  int resumed_ = 0;
  int cancelled_ = 0;
};

TEST_F(BodyStreamTest, FullBufferPausesUntilAPullTakesIt) {
  EXPECT_TRUE(stream_->Push("abc"));
  EXPECT_FALSE(stream_->Push("defgh"));  // 8 bytes: the bound
  EXPECT_FALSE(stream_->Push("i"));      // the engine had data in flight: kept, still full
  EXPECT_EQ(stream_->buffered(), 9u);
  Pull();
  Drain();
  ASSERT_EQ(pieces_.size(), 1u);
  ASSERT_TRUE(pieces_[0].ok());
  EXPECT_EQ(pieces_[0].value(), "abcdefghi");
  EXPECT_EQ(resumed_, 1);
  EXPECT_EQ(stream_->buffered(), 0u);
  EXPECT_EQ(stream_->peak_buffered(), 9u);
}

TEST_F(BodyStreamTest, PendingPullGetsThePieceAndTheEnd) {
  Pull();
  Drain();
  EXPECT_TRUE(pieces_.empty());
  EXPECT_TRUE(stream_->Push("abcdefghijk"));  // handed straight to the waiting pull
  stream_->End();
  Pull();
  Drain();
  ASSERT_EQ(pieces_.size(), 2u);
  EXPECT_EQ(pieces_[0].value(), "abcdefghijk");
  ASSERT_TRUE(pieces_[1].ok());
  EXPECT_FALSE(pieces_[1].value().has_value());
  EXPECT_EQ(resumed_, 0);
  stream_->Abandon();  // after the end: nothing to stop
  Drain();
  EXPECT_EQ(cancelled_, 0);
}

TEST_F(BodyStreamTest, ErrorCutsTheBodyEvenWithBytesBuffered) {
  EXPECT_TRUE(stream_->Push("abc"));
  stream_->Fail(Error("stream error: INTERNAL_ERROR"));
  Pull();
  Drain();
  ASSERT_EQ(pieces_.size(), 1u);
  ASSERT_FALSE(pieces_[0].ok());
  EXPECT_EQ(pieces_[0].error().message(), "stream error: INTERNAL_ERROR");
}

TEST_F(BodyStreamTest, CancelledPullAbandonsTheTransfer) {
  asio::cancellation_signal signal;
  Pull(signal.slot());
  Drain();
  signal.emit(asio::cancellation_type::terminal);
  Drain();
  ASSERT_EQ(pieces_.size(), 1u);
  ASSERT_FALSE(pieces_[0].ok());
  EXPECT_EQ(pieces_[0].error().code(), Error::Code::kCanceled);
  EXPECT_EQ(cancelled_, 1);
  EXPECT_FALSE(stream_->Push("late"));  // the engine's pieces are dropped from now on
  EXPECT_EQ(stream_->buffered(), 0u);
}

TEST_F(BodyStreamTest, DroppedReaderAbandonsTheTransfer) {
  { BodyReader reader(stream_); }
  Drain();
  EXPECT_EQ(cancelled_, 1);
}

}  // namespace
}  // namespace relay::upstream
