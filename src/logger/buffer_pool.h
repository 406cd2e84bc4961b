#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace relay::log {

// Record buffers for reuse: a record is built in a buffer taken from here and the buffer comes
// back after the write, so that in the steady state building a record allocates nothing.
class BufferPool {
 public:
  // A buffer on loan; it goes back to the pool (emptied, capacity kept) when the lease ends.
  class Lease {
   public:
    Lease(BufferPool& pool, std::string buffer) : pool_(&pool), buffer_(std::move(buffer)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_->Release(std::move(buffer_)); }

    std::string& buffer() { return buffer_; }

   private:
    BufferPool* pool_;
    std::string buffer_;
  };

  // A buffer this size covers nearly every record; bigger ones grow on demand.
  static constexpr size_t kInitialCapacity = 1024;
  // Buffers grown past this are freed rather than kept, so that one huge record does not pin
  // its memory for the rest of the process.
  static constexpr size_t kMaxKeptCapacity = 64 * 1024;
  // At most this many idle buffers are kept (about the number of threads logging at once).
  static constexpr size_t kMaxIdle = 64;

  BufferPool() { idle_.reserve(kMaxIdle); }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  Lease Acquire();

  size_t idle_count() const;

 private:
  void Release(std::string buffer);

  mutable std::mutex mutex_;
  std::vector<std::string> idle_;
};

}  // namespace relay::log
