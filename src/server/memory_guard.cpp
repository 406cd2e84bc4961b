/*
 * Reads the process's resident memory from Linux's /proc and turns such readings into a pressure
 * flag; a limit of 0 leaves the flag alone.
 */
#include "server/memory_guard.h"

#include <unistd.h>

#include <fstream>

namespace relay::server {

std::optional<uint64_t> ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0;
  uint64_t resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident_pages * static_cast<uint64_t>(page);
}

MemoryGuard::Change MemoryGuard::Update(uint64_t resident_bytes) {
  if (limit_ == 0) return Change::kNone;
  // Tenths of the limit, so that no product can overflow.
  const uint64_t tenth = limit_ / 10;
  const bool was = pressure_.load(std::memory_order_relaxed);
  // The gap between entering and leaving keeps the flag from flapping: with a limit of 1000, 901
  // enters, 850 changes nothing and 799 leaves.
  if (!was && resident_bytes > tenth * 9) {
    pressure_.store(true, std::memory_order_relaxed);
    return Change::kEntered;
  }
  if (was && resident_bytes < tenth * 8) {
    pressure_.store(false, std::memory_order_relaxed);
    return Change::kLeft;
  }
  return Change::kNone;
}

}  // namespace relay::server
