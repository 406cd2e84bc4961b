#pragma once

#include "metrics/registry.h"
#include "server/admission.h"

namespace relay::app {

// The process-wide bounds as series read at each scrape: connections open, unfinished header
// bytes, and every time a bound was hit (connections closed or refused, accepting paused, the
// memory guard). `admission` must outlive the registry's scrapes.
void AddOverloadSeries(metrics::Registry& registry, const server::Admission& admission);

}  // namespace relay::app
