#pragma once

#include <cstddef>
#include <functional>
#include <thread>

namespace relay::metrics {

// Series keep one cell per shard, each on its own cache line, so that threads counting the same
// series at once do not contend for one line; a value is the sum over the shards.
inline constexpr size_t kShards = 8;
inline constexpr size_t kCacheLine = 64;

// The calling thread's shard: fixed for the thread's life, spread by a hash of its id (thread
// ids are addresses, whose low bits are alike).
inline size_t ThisShard() {
  thread_local const size_t shard = [] {
    const size_t id = std::hash<std::thread::id>{}(std::this_thread::get_id());
    return static_cast<size_t>((id * 0x9E3779B97F4A7C15ULL) >> 59) % kShards;
  }();
  return shard;
}

}  // namespace relay::metrics
