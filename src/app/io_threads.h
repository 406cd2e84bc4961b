#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "common/asio.h"

namespace relay::app {

// The I/O threads, each running an io_context of its own: a connection and the upstream calls
// it makes stay on one thread, so handing work on never wakes another thread. SIGINT and
// SIGTERM are blocked in them, so that these signals reach only the main thread.
class IoThreads {
 public:
  explicit IoThreads(unsigned count);
  // Stops the threads; the io_contexts go last, after whatever used them.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  std::vector<asio::io_context*> contexts() const;

  // Starts one thread per io_context.
  void Start();
  // Lets the threads finish the work in hand and joins them.
  void Stop();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
};

unsigned ThreadCount(long long configured);

}  // namespace relay::app
