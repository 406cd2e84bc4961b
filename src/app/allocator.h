#pragma once

namespace relay::app {

// Tunes the C allocator for a process that holds whole replies in memory: reply buffers up to
// a few megabytes are reused from the heap instead of being mapped (and faulted in page by page)
// afresh for every reply. Call once, before the first thread starts.
void TuneAllocator();

}  // namespace relay::app
