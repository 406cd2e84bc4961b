#pragma once

#include <cstddef>

namespace relay::app {

// Tunes the C allocator for a process that holds whole replies in memory: reply buffers up to
// a few megabytes are reused from the heap instead of being mapped (and faulted in page by page)
// afresh for every reply. Call once, before the first thread starts.
void TuneAllocator();

// Gives the allocator's free memory back to the system after a burst (a flood of large
// headers, many large bodies at once): glibc returns only the top of each heap by itself, so
// pages freed in the middle of its arenas stay resident. Call now and then from one thread at a
// time; it trims only when much more is free than right after its last trim.
class MemoryReleaser {
 public:
  void ReleaseIfWorthIt();

 private:
  size_t free_after_trim_ = 0;
};
}  // namespace relay::app
