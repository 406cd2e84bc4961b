#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "api/middleware/route_label.h"
#include "metrics/counter.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "server/handler.h"

namespace relay::api::middleware {

// The series of the requests viewers make, in one registry:
//   dicomweb_relay_http_requests_total{route,method,code}
//   dicomweb_relay_http_request_duration_seconds{route}
//   dicomweb_relay_http_received_bytes_total{route}, dicomweb_relay_http_sent_bytes_total{route}
//   dicomweb_relay_http_requests_in_flight
//   dicomweb_relay_http_replies_total{body="held"|"streamed"}
// Methods other than the nine the router knows count as "other". A requests series is added
// the first time its route, method and code meet (under a mutex, once); counting after that
// takes no lock.
class RequestMetrics {
 public:
  explicit RequestMetrics(metrics::Registry& registry);
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  struct Answered {
    Route route = Route::kOther;
    std::string_view method;
    int status = 200;
    std::chrono::steady_clock::duration took{};
    uint64_t received = 0;  // request body bytes
    uint64_t sent = 0;      // reply body bytes
    bool streamed = false;
  };
  void Record(const Answered& answered);

  metrics::Gauge& in_flight() { return in_flight_; }

 private:
  static constexpr size_t kMethods = 10;  // the router's nine, then "other"
  static constexpr int kLowestCode = 100;
  static constexpr size_t kCodes = 500;  // 100 to 599

  metrics::Counter& Requests(Route route, size_t method, int status);

  metrics::Registry& registry_;
  std::mutex add_mu_;
  std::unique_ptr<std::atomic<metrics::Counter*>[]> requests_;
  std::array<metrics::Histogram*, kRouteCount> duration_{};
  std::array<metrics::Counter*, kRouteCount> received_{};
  std::array<metrics::Counter*, kRouteCount> sent_{};
  metrics::Gauge& in_flight_;
  metrics::Counter& held_;
  metrics::Counter& streamed_;
};

// The counting step, outermost in the chain: every request answered is counted once the inner
// steps return; in flight counts it while they run. `series` must outlive the middleware.
server::Middleware CountRequests(RequestMetrics& series);

}  // namespace relay::api::middleware
