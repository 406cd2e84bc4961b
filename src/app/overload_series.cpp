/*
 * Publishes the connection and memory limits of an admission object as metric series. A constant
 * table pairs the name and help text of each counter with a pointer to its field, and one loop
 * registers a callback per row. The two gauges are registered separately because their values come
 * from accessor functions and not from counter fields. Registration reads no value; that happens
 * when a callback runs.
 */
#include "app/overload_series.h"

#include <cstdint>

namespace relay::app {
namespace {

using Counters = server::Admission::Counters;

struct CounterSeries {
  const char* name;
  const char* help;
  // A pointer to member lets a constant row say which counter to read without holding an object;
  // the callback applies it to the result of counters().
  uint64_t Counters::*field;
};

constexpr CounterSeries kCounters[] = {
    {"dicomweb_relay_idle_connections_evicted_total",
     "Idle viewer connections closed to make room under server.max_connections.",
     &Counters::idle_evicted},
    {"dicomweb_relay_accept_paused_total",
     "Times accepting stopped at server.max_connections with no idle connection to close.",
     &Counters::accept_paused},
    {"dicomweb_relay_client_connections_refused_total",
     "Connections closed at accept for server.max_connections_per_client.",
     &Counters::client_refused},
    {"dicomweb_relay_header_budget_evictions_total",
     "Connections closed for server.header_memory_bytes, largest unfinished header first.",
     &Counters::header_evicted},
    {"dicomweb_relay_memory_pressure_refusals_total",
     "Requests answered 503 while the memory-pressure guard was on.", &Counters::pressure_refused},
    {"dicomweb_relay_memory_pressure_episodes_total", "Times the memory-pressure guard turned on.",
     &Counters::pressure_entered},
    {"dicomweb_relay_memory_pressure_idle_closed_total",
     "Idle connections closed by the memory-pressure guard.", &Counters::pressure_idle_closed},
};

}  // namespace

void AddOverloadSeries(metrics::Registry& registry, const server::Admission& admission) {
  for (const CounterSeries& series : kCounters) {
    // The callback copies the member pointer, so it doesn't depend on the loop variable, and calls
    // counters() on each run, so the value isn't frozen at registration.
    registry.AddCallback(series.name, series.help, metrics::Type::kCounter, {},
                         [&admission, field = series.field] {
                           // A double holds integers exactly up to 2^53; a larger count would be
                           // rounded.
                           return static_cast<double>(admission.counters().*field);
                         });
  }
  registry.AddCallback("dicomweb_relay_admitted_connections",
                       "Viewer connections counted against server.max_connections.",
                       metrics::Type::kGauge, {},
                       [&admission] { return static_cast<double>(admission.connections()); });
  registry.AddCallback("dicomweb_relay_unfinished_header_bytes",
                       "Bytes held by request headers still being received.", metrics::Type::kGauge,
                       {}, [&admission] { return static_cast<double>(admission.header_bytes()); });
}

}  // namespace relay::app
