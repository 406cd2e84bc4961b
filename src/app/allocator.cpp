#include "app/allocator.h"

#include <malloc.h>

namespace relay::app {
namespace {

// Buffers from this size on are mapped on their own, as the reply buffers that ask for huge
// pages are; smaller ones live in the heap.
constexpr int kMapThreshold = 8 << 20;
// Free memory at the top of a heap is given back to the system past this much, so that a burst
// of large replies does not pin its memory for good, while the usual mix of replies is served
// from memory already faulted in.
constexpr int kTrimThreshold = 8 << 20;

// Trimming walks every free chunk: worth it only for this much newly freed memory.
constexpr size_t kTrimWorthIt = size_t{32} << 20;

}  // namespace

void MemoryReleaser::ReleaseIfWorthIt() {
  const size_t free_now = mallinfo2().fordblks;
  // Memory taken again since the last trim lowers the mark: it may be freed anew.
  if (free_now < free_after_trim_) free_after_trim_ = free_now;
  if (free_now < free_after_trim_ + kTrimWorthIt) return;
  malloc_trim(0);
  free_after_trim_ = mallinfo2().fordblks;
}

void TuneAllocator() {
  // Advice: where the allocator refuses a value, its own defaults stay.
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace relay::app
