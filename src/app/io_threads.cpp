#include "app/io_threads.h"

#include <pthread.h>
#include <signal.h>

namespace relay::app {

unsigned ThreadCount(long long configured) {
  if (configured > 0) return static_cast<unsigned>(configured);
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

IoThreads::IoThreads(asio::io_context& ioc, unsigned count)
    : ioc_(ioc), work_(asio::make_work_guard(ioc)) {
  // New threads inherit the creating thread's signal mask.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this] { ioc_.run(); });
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void IoThreads::Stop() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

IoThreads::~IoThreads() { Stop(); }

}  // namespace relay::app
