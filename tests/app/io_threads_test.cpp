#include "app/io_threads.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>

namespace relay::app {
namespace {

// A handler still queued on one context when the threads stop may own objects of another
// context (a connection's strand or timer). Tearing down must not touch a context that is
// already gone; the sanitizer builds catch it if it does.
TEST(IoThreads, DropsQueuedHandlersThatHoldObjectsOfAnotherContext) {
  auto threads = std::make_unique<IoThreads>(2);
  auto contexts = threads->contexts();
  auto timer = std::make_shared<asio::steady_timer>(*contexts[0]);
  auto strand = std::make_shared<asio::strand<asio::io_context::executor_type>>(
      asio::make_strand(*contexts[0]));
  // Never run: the threads are not started.
  asio::post(*contexts[1], [timer, strand] { FAIL() << "ran a handler after stopping"; });
  std::weak_ptr<asio::steady_timer> watch = timer;
  timer.reset();
  strand.reset();
  threads.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(IoThreads, RunsPostedWorkOnceStarted) {
  IoThreads threads(2);
  std::promise<void> ran;
  asio::post(*threads.contexts()[1], [&] { ran.set_value(); });
  threads.Start();
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  threads.Stop();
}

}  // namespace
}  // namespace relay::app
