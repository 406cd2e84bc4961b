/*
 * Runs a fixed set of io_contexts, one thread for each. The constructor pairs every context with a
 * work guard, so the contexts can be handed out and given work before Start; Stop ends the loops
 * and joins, and the destructor calls it before dropping queued handlers.
 */
#include "app/io_threads.h"

#include <pthread.h>
#include <signal.h>

namespace relay::app {

unsigned ThreadCount(long long configured) {
  if (configured > 0) return static_cast<unsigned>(configured);
  unsigned cores = std::thread::hardware_concurrency();
  // The library may report 0 when the core count is unknown; one thread still runs then.
  return cores == 0 ? 1 : cores;
}

IoThreads::IoThreads(unsigned count) {
  contexts_.reserve(count);
  work_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    // Run by one thread each; other threads still post to it.
    contexts_.push_back(std::make_unique<Context>(1));
    // Without the guard, run() would return as soon as its context had no work, ending that
    // thread.
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

std::vector<asio::io_context*> IoThreads::contexts() const {
  std::vector<asio::io_context*> out;
  out.reserve(contexts_.size());
  for (const auto& c : contexts_) out.push_back(c.get());
  return out;
}

void IoThreads::Start() {
  // New threads inherit the creating thread's signal mask.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  threads_.reserve(contexts_.size());
  for (auto& context : contexts_) {
    threads_.emplace_back([io = context.get()] { io->run(); });
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void IoThreads::Stop() {
  work_.clear();
  // After stop(), run() returns without executing the handlers still queued.
  for (auto& context : contexts_) context->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

IoThreads::~IoThreads() {
  Stop();
  for (auto& context : contexts_) context->DropPendingWork();
}

}  // namespace relay::app
