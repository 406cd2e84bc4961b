#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "common/asio.h"

namespace relay::app {

// The pool of threads that run the one io_context. SIGINT and SIGTERM are blocked in them, so
// that these signals reach only the main thread.
class IoThreads {
 public:
  IoThreads(asio::io_context& ioc, unsigned count);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // Lets the threads finish the work in hand and joins them.
  void Stop();

 private:
  asio::io_context& ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

unsigned ThreadCount(long long configured);

}  // namespace relay::app
