#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/asio.h"

namespace relay::app {

// Tunes the C allocator for a process that holds whole replies in memory: reply buffers up to
// a few megabytes are reused from the heap instead of being mapped (and faulted in page by page)
// afresh for every reply. Call once, before the first thread starts.
void TuneAllocator();

// Gives the allocator's free memory back to the system after a burst (a flood of large
// headers, many large bodies at once). By itself glibc keeps up to the trim threshold free at
// the top of every thread's heap, and malloc_trim returns the middle of the heaps and the top
// of the main one only; so each I/O thread is also made to trim its own heap's top, under a
// threshold lowered for the moment.
class MemoryReleaser {
 public:
  // `contexts` are the I/O threads' contexts; they must outlive the releaser's work, which
  // runs on them. Call from one thread at a time; it acts only when much more memory is free
  // than right after its last release, and not while one is under way.
  explicit MemoryReleaser(std::vector<asio::io_context*> contexts)
      : contexts_(std::move(contexts)) {}
  void ReleaseIfWorthIt();

 private:
  void Finish();

  const std::vector<asio::io_context*> contexts_;
  std::atomic<bool> busy_{false};
  std::atomic<size_t> left_{0};
  std::atomic<size_t> free_after_release_{0};
};

}  // namespace relay::app
