#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace relay::server {

// The resident memory of this process, from /proc/self/statm; nullopt where it cannot be read.
std::optional<uint64_t> ResidentBytes();

// The memory-pressure state: on above 90 % of the limit, off again below 80 %, so that the
// service does not flap around one value. Update is called from one sampler; under_pressure
// from anywhere.
class MemoryGuard {
 public:
  enum class Change : uint8_t { kNone, kEntered, kLeft };

  // 0: never under pressure.
  explicit MemoryGuard(uint64_t limit_bytes) : limit_(limit_bytes) {}

  uint64_t limit() const { return limit_; }
  bool enabled() const { return limit_ != 0; }
  bool under_pressure() const { return pressure_.load(std::memory_order_relaxed); }

  // Takes a sample of the resident memory; says whether the state changed.
  Change Update(uint64_t resident_bytes);

 private:
  const uint64_t limit_;
  std::atomic<bool> pressure_{false};
};

}  // namespace relay::server
