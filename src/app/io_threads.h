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
  // Stops the threads, drops the handlers still queued on every context, and only then destroys
  // the contexts, so no handler outlives a context whose objects it holds.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  std::vector<asio::io_context*> contexts() const;

  // Starts one thread per io_context.
  void Start();
  // Lets the threads finish the work in hand and joins them.
  void Stop();

 private:
  // An io_context whose pending handlers can be dropped before any context goes away: a
  // handler on one context may hold objects (a connection, a strand) that belong to another.
  class Context : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void DropPendingWork() { shutdown(); }
  };
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
};

unsigned ThreadCount(long long configured);

}  // namespace relay::app
