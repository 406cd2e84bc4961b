/*
 * Feeds one duration histogram and four failure counters that share a name and differ in their
 * stage label. A caller turns the transport's stage into a Failure with FailureAt, and
 * CallRecord's destructor passes it to Record with the elapsed time. The token stage has no case
 * in FailureAt, so the caller sets it directly.
 */
#include "store/call_metrics.h"

namespace relay::store {
namespace {

constexpr std::string_view kFailures = "dicomweb_relay_store_request_failures_total";
constexpr std::string_view kFailuresHelp =
    "Calls of the DICOM store that failed without a reply, by the stage that failed.";

}  // namespace

CallMetrics::CallMetrics(metrics::Registry& registry)
    : duration_(registry.AddHistogram(
          "dicomweb_relay_store_request_duration_seconds",
          "Time from the start of a call of the DICOM store (token included) to its reply.", {},
          metrics::DurationBuckets())),
      token_(registry.AddCounter(kFailures, kFailuresHelp, {{"stage", "token"}})),
      create_(registry.AddCounter(kFailures, kFailuresHelp, {{"stage", "create"}})),
      exchange_(registry.AddCounter(kFailures, kFailuresHelp, {{"stage", "exchange"}})),
      body_(registry.AddCounter(kFailures, kFailuresHelp, {{"stage", "body"}})) {}

CallMetrics::Failure CallMetrics::FailureAt(upstream::Stage stage) {
  switch (stage) {
    case upstream::Stage::kCreate:
      return Failure::kCreate;
    case upstream::Stage::kExchange:
      return Failure::kExchange;
    case upstream::Stage::kBody:
      return Failure::kBody;
  }
  // Reached only by a value outside the listed stages; with no default case, a compiler can warn
  // when a stage is added.
  return Failure::kExchange;
}

void CallMetrics::Record(std::chrono::steady_clock::duration took, Failure failure) const {
  // Failed calls are timed too, so the histogram counts them along with the answered ones. The
  // value is in seconds: 250 ms is observed as 0.25.
  duration_.Observe(std::chrono::duration<double>(took).count());
  switch (failure) {
    case Failure::kNone:
      return;
    case Failure::kToken:
      token_.Add();
      return;
    case Failure::kCreate:
      create_.Add();
      return;
    case Failure::kExchange:
      exchange_.Add();
      return;
    case Failure::kBody:
      body_.Add();
      return;
  }
}

}  // namespace relay::store
