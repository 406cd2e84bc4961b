#include "upstream/call_context.h"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <thread>

namespace relay::upstream {
namespace {

struct CountingHook final : CancelHook {
  void Cancel() override { ++runs; }
  int runs = 0;
};

TEST(CallContext, CancellationIsStickyAcrossTheGapsBetweenHops) {
  asio::cancellation_signal signal;
  CallContext context(signal.slot(), std::chrono::milliseconds(0));
  EXPECT_TRUE(context.Check().ok());
  EXPECT_EQ(context.Remaining().count(), 0);

  CountingHook first;
  {
    AttachedHook hop(context, first);
    ASSERT_TRUE(hop.attached());
  }
  // Emitted while no hop runs (a refused-stream retry, a redirect between two hops): the next
  // hop sees it and never starts.
  signal.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(first.runs, 0);
  ASSERT_FALSE(context.Check().ok());
  EXPECT_EQ(context.Check().error().message(), "context canceled");
  EXPECT_EQ(context.Check().error().code(), Error::Code::kCanceled);
  CountingHook retry;
  AttachedHook refused(context, retry);
  EXPECT_FALSE(refused.attached());
  EXPECT_EQ(retry.runs, 0);
}

TEST(CallContext, TheHopInProgressIsCancelledOnceAndOnlyWhileAttached) {
  asio::cancellation_signal signal;
  CountingHook earlier;
  CountingHook current;
  {
    CallContext context(signal.slot(), std::chrono::milliseconds(0));
    { AttachedHook hop(context, earlier); }
    AttachedHook hop(context, current);
    ASSERT_TRUE(hop.attached());
    signal.emit(asio::cancellation_type::none);  // not a cancellation
    EXPECT_EQ(current.runs, 0);
    EXPECT_TRUE(context.Check().ok());
    signal.emit(asio::cancellation_type::terminal);
    EXPECT_EQ(current.runs, 1);
    EXPECT_EQ(earlier.runs, 0);
  }
  // The call is over: the caller's slot is free again and a late emission reaches nobody.
  EXPECT_FALSE(signal.slot().has_handler());
  signal.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(current.runs, 1);
}

TEST(CallContext, DeadlineBoundsTheWholeCall) {
  CallContext context({}, std::chrono::milliseconds(20));
  EXPECT_TRUE(context.Check().ok());
  EXPECT_GE(context.Remaining().count(), 1);
  EXPECT_LE(context.Remaining().count(), 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_FALSE(context.Check().ok());
  EXPECT_EQ(context.Check().error().message(), "context deadline exceeded");
  EXPECT_EQ(context.Check().error().code(), Error::Code::kTimeout);
  // What a hop started now still gets: a bound, never "none".
  EXPECT_EQ(context.Remaining().count(), 1);
}

}  // namespace
}  // namespace relay::upstream
