/*
 * Checks that a pool lends text buffers through leases and gets them back when the leases are
 * destroyed, subject to a limit on count and one on capacity. Inner scopes end a lease at a known
 * point, so the idle count can be read right after the return.
 */
#include "logger/buffer_pool.h"

#include <gtest/gtest.h>

namespace relay::log {
namespace {

TEST(BufferPoolTest, ReturnedBufferComesBackEmptyWithItsStorage) {
  BufferPool pool;
  const char* storage = nullptr;
  {
    BufferPool::Lease lease = pool.Acquire();
    lease.buffer().assign(3000, 'x');
    // Kept for comparison alone; 3000 characters need heap storage, so an equal address later
    // means the same allocation.
    storage = lease.buffer().data();
  }
  EXPECT_EQ(pool.idle_count(), 1u);
  BufferPool::Lease again = pool.Acquire();
  EXPECT_TRUE(again.buffer().empty());
  EXPECT_EQ(again.buffer().data(), storage);
  EXPECT_GE(again.buffer().capacity(), 3000u);
  EXPECT_EQ(pool.idle_count(), 0u);
}

TEST(BufferPoolTest, LeasesAtTheSameTimeGetDistinctBuffers) {
  BufferPool pool;
  BufferPool::Lease a = pool.Acquire();
  BufferPool::Lease b = pool.Acquire();
  a.buffer() = "a";
  b.buffer() = "b";
  EXPECT_NE(a.buffer().data(), b.buffer().data());
  EXPECT_EQ(a.buffer(), "a");
}

TEST(BufferPoolTest, OversizedBufferIsNotKept) {
  BufferPool pool;
  {
    BufferPool::Lease lease = pool.Acquire();
    // Capacity is never below size, so one character over the limit is enough.
    lease.buffer().assign(BufferPool::kMaxKeptCapacity + 1, 'x');
  }
  EXPECT_EQ(pool.idle_count(), 0u);
}

// Holds `count` leases at once, then gives them all back.
void HoldLeases(BufferPool& pool, size_t count) {
  if (count == 0) return;
  // Lives until the deeper calls have returned, so all leases are held together at the deepest
  // one.
  const BufferPool::Lease lease = pool.Acquire();
  HoldLeases(pool, count - 1);
}

TEST(BufferPoolTest, KeepsAtMostTheIdleLimit) {
  BufferPool pool;
  HoldLeases(pool, BufferPool::kMaxIdle + 5);
  EXPECT_EQ(pool.idle_count(), BufferPool::kMaxIdle);
}

}  // namespace
}  // namespace relay::log
