#include "app/allocator.h"

#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>

namespace relay::app {
namespace {

// Buffers from this size on are mapped on their own, as the reply buffers that ask for huge
// pages are; smaller ones live in the heap.
constexpr int kMapThreshold = 8 << 20;
// Free memory at the top of a heap is given back to the system past this much, so that a burst
// of large replies does not pin its memory for good, while the usual mix of replies is served
// from memory already faulted in.
constexpr int kTrimThreshold = 8 << 20;
// While a release runs: the top of each heap is kept down to this.
constexpr int kReleaseTrimThreshold = 256 << 10;
// Freeing a block this large makes the allocator look at the top of the freeing thread's heap.
constexpr size_t kNudgeBytes = 256 << 10;
// A release walks every free block: worth it only for this much newly freed memory.
constexpr size_t kWorthIt = size_t{32} << 20;

void NudgeOwnHeap() {
  auto block = std::make_unique<char[]>(kNudgeBytes);
  // The block must really be taken and given back, not elided as unused.
  asm volatile("" : : "r"(block.get()) : "memory");
}

}  // namespace

void MemoryReleaser::ReleaseIfWorthIt() {
  if (busy_.load(std::memory_order_acquire)) return;
  const size_t free_now = mallinfo2().fordblks;
  size_t mark = free_after_release_.load(std::memory_order_relaxed);
  // Memory taken again since the last release lowers the mark: it may be freed anew.
  if (free_now < mark) {
    mark = free_now;
    free_after_release_.store(mark, std::memory_order_relaxed);
  }
  if (free_now < mark + kWorthIt || contexts_.empty()) return;
  busy_.store(true, std::memory_order_release);
  mallopt(M_TRIM_THRESHOLD, kReleaseTrimThreshold);
  left_.store(contexts_.size(), std::memory_order_relaxed);
  for (asio::io_context* context : contexts_) {
    asio::post(*context, [this] {
      NudgeOwnHeap();
      if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) Finish();
    });
  }
}

void MemoryReleaser::Finish() {
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  malloc_trim(0);
  free_after_release_.store(mallinfo2().fordblks, std::memory_order_relaxed);
  busy_.store(false, std::memory_order_release);
}

void TuneAllocator() {
  // Advice: where the allocator refuses a value, its own defaults stay.
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace relay::app
