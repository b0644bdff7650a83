// File: store/traffic_store.h
//
// Record operations on the statistics tables: per-collection traffic samples,
// the hourly per-peer aggregate, host metric samples, and the retention
// cleanups of those tables and of the daily aggregate.
//
//   TRY(SaveTrafficSample(sample));
//   TRY(UpsertTrafficAggregateHourly(peer_id, now_ms - now_ms % 3600000, rx, tx));
//
// Errors: a storage failure is logged once with the driver's text and
// reported as kSystemError; without an open database kSqliteNotInitialized.
//
// Thread-safe. Each operation is one statement on the process-wide database
// (inside the caller's transaction when the thread has one open).
#pragma once

#include <cstdint>
#include <vector>

#include "model/entities.h"
#include "store/database.h"
#include "util/error.h"

namespace kelto {

// Inserts the sample; absent fields take their column defaults, the time
// stamps the database's current time.
Status SaveTrafficSample(const TrafficSample& sample);

// Adds the byte counts to the row of (peer_id, hour_start), creating it when
// missing, in one statement, so concurrent additions all count. Both counts 0:
// nothing is written. The row's time stamps are set only when it is created.
// `hour_start` must already be a multiple of 3600000.
Status UpsertTrafficAggregateHourly(int64_t peer_id, int64_t hour_start, int64_t rx_bytes,
                                    int64_t tx_bytes);

// Inserts the snapshot; time stamps as for SaveTrafficSample.
// The same two writes on a given connection, for a caller that holds one
// (inside its transaction).
Status SaveTrafficSampleOn(Connection& conn, const TrafficSample& sample);
Status UpsertTrafficAggregateHourlyOn(Connection& conn, int64_t peer_id, int64_t hour_start,
                                      int64_t rx_bytes, int64_t tx_bytes);

Status SaveMetricSample(const MetricSample& sample);

// True when the metric sample table exists; a failed query or no database
// counts as false.
bool MetricSampleTableExists();

// Delete the rows strictly older than `cutoff_ms` (sampled_at, hour_start or
// day_start below it). A table that does not exist is not an error: nothing
// runs and the call succeeds.
Status CleanupTrafficSample(int64_t cutoff_ms);
Status CleanupTrafficAggregateHourly(int64_t cutoff_ms);
Status CleanupTrafficAggregateDaily(int64_t cutoff_ms);
Status CleanupMetricSample(int64_t cutoff_ms);

// Bytes a peer moved from one moment: an hourly row's hour_start or a
// sample's sampled_at (Unix ms).
struct PeerTrafficAt {
  int64_t at = 0;
  int64_t rx_bytes = 0;  // download
  int64_t tx_bytes = 0;  // upload
};

// One peer's hourly rows with from_ms <= hour_start < to_ms, oldest first.
Result<std::vector<PeerTrafficAt>> ListPeerHourlyTraffic(int64_t peer_id, int64_t from_ms,
                                                         int64_t to_ms);
// One peer's samples with from_ms <= sampled_at < to_ms, oldest first.
Result<std::vector<PeerTrafficAt>> ListPeerTrafficSamples(int64_t peer_id, int64_t from_ms,
                                                          int64_t to_ms);

}  // namespace kelto
