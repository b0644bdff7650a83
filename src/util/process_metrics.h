// File: util/process_metrics.h
//
// The process's own readings for GET /metrics, taken from /proc/self at each
// scrape: resident memory, open file descriptors, threads and the
// start time, plus kelto_build_info{version="..."} 1.
//
// Thread-safe.
#pragma once

#include "util/metrics.h"

namespace kelto::metrics {

// Registers the readings in `registry` (again: replaces them).
void RegisterProcessMetrics(Registry& registry);

}  // namespace kelto::metrics
