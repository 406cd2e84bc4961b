/*
 * Keeps one row of bucket counts and one sum per shard. Observe adds to the calling thread's row,
 * while Read adds the rows together and only then makes the counts cumulative, so an observation
 * costs two atomic adds however many buckets lie above it.
 */
#include "metrics/histogram.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace relay::metrics {
namespace {

// Adds the +Inf cell and rounds up to whole cache lines of counts. With 8-byte counts, 16 bounds
// need 17 cells and get 24.
size_t RowLength(size_t bounds) {
  constexpr size_t kPerLine = kCacheLine / sizeof(std::atomic<uint64_t>);
  const size_t cells = bounds + 1;
  return (cells + kPerLine - 1) / kPerLine * kPerLine;
}

std::vector<double> Checked(std::vector<double> bounds) {
  for (size_t i = 0; i < bounds.size(); ++i) {
    // The negated comparison refuses equal neighbours as well as descending ones.
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
      throw std::invalid_argument("histogram bounds must be finite and ascending");
    }
  }
  return bounds;
}

}  // namespace

const std::vector<double>& DurationBuckets() {
  static const std::vector<double> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                               0.5,   1,      2.5,   5,    10,    30,   60,  300};
  return kBuckets;
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(Checked(std::move(bounds))),
      row_(RowLength(bounds_.size())),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(row_ * kShards)) {}

void Histogram::Observe(double value) {
  // The first bucket whose bound is not below the value; NaN lands in +Inf only.
  const size_t bucket =
      std::isnan(value)
          ? bounds_.size()
          : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                                bounds_.begin());
  const size_t shard = ThisShard();
  // A value equal to a bound belongs to that bound: with bounds 1 and 5, the values 1, 3 and 9 go
  // to buckets 0, 1 and 2.
  counts_[shard * row_ + bucket].fetch_add(1, std::memory_order_relaxed);
  sums_[shard].sum.fetch_add(value, std::memory_order_relaxed);
}

// Not an atomic snapshot: observations made meanwhile may show in the sum and not yet in the
// counts, or the reverse.
Histogram::Snapshot Histogram::Read() const {
  Snapshot out;
  out.bounds = bounds_;
  out.cumulative.assign(bounds_.size() + 1, 0);
  for (size_t shard = 0; shard < kShards; ++shard) {
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      out.cumulative[i] += counts_[shard * row_ + i].load(std::memory_order_relaxed);
    }
    out.sum += sums_[shard].sum.load(std::memory_order_relaxed);
  }
  // Per-bucket counts 2, 1, 1 become 2, 3, 4.
  for (size_t i = 1; i < out.cumulative.size(); ++i) out.cumulative[i] += out.cumulative[i - 1];
  return out;
}

}  // namespace relay::metrics
