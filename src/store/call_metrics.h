#pragma once

#include <chrono>

#include "metrics/counter.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "upstream/transport.h"

namespace relay::store {

// The store call's series: dicomweb_relay_store_request_duration_seconds (token wait included,
// up to the reply's head for a streamed reply)
// and dicomweb_relay_store_request_failures_total by stage ("token", "create", "exchange",
// "body"). Added to the registry once, at start-up.
class CallMetrics {
 public:
  explicit CallMetrics(metrics::Registry& registry);
  CallMetrics(const CallMetrics&) = delete;
  CallMetrics& operator=(const CallMetrics&) = delete;

  enum class Failure { kNone, kToken, kCreate, kExchange, kBody };
  static Failure FailureAt(upstream::Stage stage);

  void Record(std::chrono::steady_clock::duration took, Failure failure) const;

 private:
  metrics::Histogram& duration_;
  metrics::Counter& token_;
  metrics::Counter& create_;
  metrics::Counter& exchange_;
  metrics::Counter& body_;
};

// Records one call when it goes out of scope: its duration, and the failure set, if any. A
// null CallMetrics records nothing.
class CallRecord {
 public:
  explicit CallRecord(const CallMetrics* metrics)
      : metrics_(metrics), start_(std::chrono::steady_clock::now()) {}
  ~CallRecord() {
    if (metrics_ != nullptr) metrics_->Record(std::chrono::steady_clock::now() - start_, failure_);
  }
  CallRecord(const CallRecord&) = delete;
  CallRecord& operator=(const CallRecord&) = delete;

  void Fail(CallMetrics::Failure failure) { failure_ = failure; }

 private:
  const CallMetrics* metrics_;
  std::chrono::steady_clock::time_point start_;
  CallMetrics::Failure failure_ = CallMetrics::Failure::kNone;
};

}  // namespace relay::store
