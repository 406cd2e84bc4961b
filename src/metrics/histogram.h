#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "metrics/shard.h"

namespace relay::metrics {

// Bucket bounds for durations in seconds, from a millisecond to five minutes.
const std::vector<double>& DurationBuckets();

// Counts observations into buckets with fixed upper bounds. Observe touches only the calling
// thread's shard: one bucket, the sum.
class Histogram {
 public:
  // `bounds` ascending and finite; the +Inf bucket is implied. Throws std::invalid_argument
  // otherwise.
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then the +Inf bucket (= count)
    double sum = 0;
    uint64_t count() const { return cumulative.empty() ? 0 : cumulative.back(); }
  };
  Snapshot Read() const;

 private:
  struct alignas(kCacheLine) Shard {
    std::atomic<double> sum{0};
  };
  const std::vector<double> bounds_;
  // kShards rows of bounds_.size() + 1 counts; each row starts on its own cache line.
  const size_t row_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::array<Shard, kShards> sums_;
};

}  // namespace relay::metrics
