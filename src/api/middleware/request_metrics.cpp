/*
 * Turns each request that completes into metric updates. The step wraps the reply writer and the
 * body reader so that both count, awaits the inner steps, then hands the totals to Record.
 * Duration and byte series exist from construction on, while the counters by route, method and
 * status are created on first use and kept in a flat table of atomic pointers. The registry must
 * outlive this object and keep its metrics at fixed addresses.
 */
#include "api/middleware/request_metrics.h"

#include <string>
#include <utility>

#include "api/middleware/counting_body.h"
#include "api/middleware/response_recorder.h"
#include "server/router.h"

namespace relay::api::middleware {
namespace {

constexpr std::string_view kRequests = "dicomweb_relay_http_requests_total";
constexpr std::string_view kRequestsHelp = "Requests answered, by route, method and status code.";

// An unknown method gets the index just past the router's list, so kMethods must be one more than
// that list's size or rows would run into the next route's. The match is exact: "get" is not
// "GET".
size_t MethodIndex(std::string_view method) {
  for (size_t i = 0; i < server::kRouterMethods.size(); ++i) {
    if (server::kRouterMethods[i] == method) return i;
  }
  return server::kRouterMethods.size();
}

std::string_view MethodName(size_t index) {
  return index < server::kRouterMethods.size() ? server::kRouterMethods[index] : "other";
}

// Puts the counting body in place of the request's reader for as long as the step runs.
class BodySwap {
 public:
  BodySwap(server::Request& request, server::BodyReader* counting)
      : request_(request), original_(request.body_reader) {
    if (original_ != nullptr) request_.body_reader = counting;
  }
  ~BodySwap() { request_.body_reader = original_; }
  BodySwap(const BodySwap&) = delete;
  BodySwap& operator=(const BodySwap&) = delete;

 private:
  server::Request& request_;
  server::BodyReader* original_;
};

// `series` and `next` belong to the step's handler, which lives as long as the server. A
// failure escaping `next` (a reply cut on purpose) is not counted as answered.
asio::awaitable<void> CountRequest(RequestMetrics& series, const server::Handler& next,
                                   server::ResponseWriter& w, server::Request& request) {
  metrics::GaugeHold in_flight(&series.in_flight());
  const auto start = std::chrono::steady_clock::now();
  // Taken before the inner steps run, so a step that rewrites request.path cannot change the
  // label.
  const Route route = RouteOf(request.path);
  ResponseRecorder recorder(w);
  std::optional<CountingBody> body;
  if (request.body_reader != nullptr) body.emplace(*request.body_reader);
  {
    // The counting body lives in this coroutine's frame, so the request must get its own reader
    // back before the frame goes; the scope ensures this also when `next` throws.
    BodySwap swap(request, body ? &*body : nullptr);
    co_await next(recorder, request);
  }
  // A status still 0 counts as 200; passed on as 0 it would fall outside Record's range and the
  // request would be missing from the requests series.
  series.Record({.route = route,
                 .method = request.method,
                 .status = recorder.status() == 0 ? 200 : recorder.status(),
                 .took = std::chrono::steady_clock::now() - start,
                 .received = body ? body->bytes() : 0,
                 .sent = recorder.bytes(),
                 .streamed = recorder.streamed()});
}

}  // namespace

RequestMetrics::RequestMetrics(metrics::Registry& registry)
    : registry_(registry),
      requests_(
          std::make_unique<std::atomic<metrics::Counter*>[]>(kRouteCount * kMethods * kCodes)),
      in_flight_(
          registry.AddGauge("dicomweb_relay_http_requests_in_flight", "Requests being answered.")),
      held_(registry.AddCounter("dicomweb_relay_http_replies_total",
                                "Replies sent whole or streamed as they came.",
                                {{"body", "held"}})),
      streamed_(registry.AddCounter("dicomweb_relay_http_replies_total",
                                    "Replies sent whole or streamed as they came.",
                                    {{"body", "streamed"}})) {
  for (size_t i = 0; i < kRouteCount; ++i) {
    const metrics::Labels labels = {{"route", std::string(RouteName(static_cast<Route>(i)))}};
    duration_[i] = &registry.AddHistogram("dicomweb_relay_http_request_duration_seconds",
                                          "Time from a request's head to its reply's end.", labels,
                                          metrics::DurationBuckets());
    received_[i] = &registry.AddCounter("dicomweb_relay_http_received_bytes_total",
                                        "Request body bytes received from viewers.", labels);
    sent_[i] = &registry.AddCounter("dicomweb_relay_http_sent_bytes_total",
                                    "Reply body bytes sent to viewers.", labels);
  }
}

metrics::Counter& RequestMetrics::Requests(Route route, size_t method, int status) {
  // Ordered by route, then method, then code: kHealth (1), method index 2 and status 404 give (1 *
  // 10 + 2) * 500 + 304 = 6304. The highest index is 19999, the last of 4 * 10 * 500 slots.
  // Nothing is checked here, so the caller must have checked the status.
  const size_t index = (static_cast<size_t>(route) * kMethods + method) * kCodes +
                       static_cast<size_t>(status - kLowestCode);
  std::atomic<metrics::Counter*>& slot = requests_[index];
  if (metrics::Counter* counter = slot.load(std::memory_order_acquire)) return *counter;
  std::lock_guard lock(add_mu_);
  // Another thread may have filled the slot while this one waited for the mutex; without this
  // second look the same labels would be added twice.
  if (metrics::Counter* counter = slot.load(std::memory_order_acquire)) return *counter;
  metrics::Counter& counter = registry_.AddCounter(kRequests, kRequestsHelp,
                                                   {{"route", std::string(RouteName(route))},
                                                    {"method", std::string(MethodName(method))},
                                                    {"code", std::to_string(status)}});
  // Release pairs with the acquire loads above: a thread that sees the pointer also sees the
  // finished counter.
  slot.store(&counter, std::memory_order_release);
  return counter;
}

void RequestMetrics::Record(const Answered& answered) {
  const auto route = static_cast<size_t>(answered.route);
  // A status outside 100 to 599 has no slot; such a request is left out of this series but still
  // counts in those below.
  if (answered.status >= kLowestCode && answered.status < kLowestCode + static_cast<int>(kCodes)) {
    Requests(answered.route, MethodIndex(answered.method), answered.status).Add();
  }
  duration_[route]->Observe(std::chrono::duration<double>(answered.took).count());
  if (answered.received != 0) received_[route]->Add(answered.received);
  if (answered.sent != 0) sent_[route]->Add(answered.sent);
  (answered.streamed ? streamed_ : held_).Add();
}

server::Middleware CountRequests(RequestMetrics& series) {
  return [&series](server::Handler next) -> server::Handler {
    return [&series, next = std::move(next)](server::ResponseWriter& w, server::Request& request) {
      return CountRequest(series, next, w, request);
    };
  };
}

}  // namespace relay::api::middleware
