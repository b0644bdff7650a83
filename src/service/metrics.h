// File: service/metrics.h
//
// The host and Hysteria2 metrics collector run every 10 seconds, the
// snapshot the dashboard reads, and the pruning of statistics older than
// 7 days.
//
// Thread-safe: the snapshot and the version cache lie under one
// reader-writer lock.
#pragma once

namespace kelto {

// One collection run: replaces the snapshot and appends a metric sample.
void CollectMetricsSnapshot();

// Deletes statistics rows older than 7 days; failures are logged.
void CleanupStatsRetention();

}  // namespace kelto
