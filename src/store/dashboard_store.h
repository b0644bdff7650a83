// File: store/dashboard_store.h
//
// The aggregate queries behind the dashboard: peer counts, traffic totals,
// the traffic and host time series, and the peers with most traffic.
//
//   DashboardPeerCounts counts = TRY(DashboardPeerSummary(now_ms));
//   std::vector<DashboardTrafficPoint> points =
//       TRY(DashboardTrafficTimeseries(from, to, 300000, TrafficSource::kSample));
//
// Bucket arithmetic: base = from - from % bucket (a multiple of the bucket
// since the epoch); a row at time t falls into base + (t - base) / bucket *
// bucket. Times are inclusive at both ends.
//
// Errors: a storage failure is logged once with the driver's text and
// reported as kSystemError; without an open database kSqliteNotInitialized.
//
// Thread-safe: read-only statements on the process-wide database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace kelto {

// Where per-peer traffic is read from.
enum class TrafficSource {
  kSample,  // traffic_sample, by sampled_at
  kHourly,  // traffic_aggregate_hourly, by hour_start
};

struct DashboardPeerCounts {
  int64_t total = 0;
  int64_t enabled = 0;   // disabled = 0
  int64_t disabled = 0;  // disabled = 1
  int64_t expired = 0;   // 0 < expires_at < now
};

struct DashboardTrafficTotals {
  int64_t download_bytes = 0;
  int64_t upload_bytes = 0;
};

struct DashboardTrafficPoint {
  int64_t ts = 0;  // bucket start
  int64_t download = 0;
  int64_t upload = 0;
};

struct DashboardSystemPoint {
  int64_t ts = 0;  // bucket start
  double cpu = 0;  // average cpu_percent of the bucket
  double mem = 0;  // average mem_percent of the bucket
};

struct DashboardTopPeerRow {
  int64_t peer_id = 0;
  std::string name;
  std::string remark;
  int64_t download = 0;
  int64_t upload = 0;
  int64_t total = 0;
};

// Counts over every peer row; `now_ms` decides which are expired.
Result<DashboardPeerCounts> DashboardPeerSummary(int64_t now_ms);

// Sums of the peers' download and upload counters (0 for no peers).
Result<DashboardTrafficTotals> DashboardTrafficSummary();

// Sums of the traffic sampled at or after `since_ms`. Whole hours are read
// from the hourly aggregates (the current hour's row holds every sample of it
// so far, because a user's sample and its hourly addition are written
// together); only samples before the first whole hour are read one by one.
Result<DashboardTrafficTotals> DashboardTrafficSince(int64_t since_ms);

// Traffic per bucket, ascending, only buckets that have rows. Rows count when
// their time lies between the lower bound and `to_ms`; the lower bound is
// `from_ms` for samples and the bucket boundary at or before it for hourly
// rows. REQUIRES: bucket_ms > 0.
Result<std::vector<DashboardTrafficPoint>> DashboardTrafficTimeseries(int64_t from_ms, int64_t to_ms,
                                                                      int64_t bucket_ms,
                                                                      TrafficSource source);

// Average CPU and memory percentages of metric samples per bucket between
// `from_ms` and `to_ms`, ascending; buckets without samples are absent.
// REQUIRES: bucket_ms > 0.
Result<std::vector<DashboardSystemPoint>> DashboardSystemTimeseries(int64_t from_ms, int64_t to_ms,
                                                                    int64_t bucket_ms);

// Peers with traffic between `from_ms` and `to_ms`, by total descending (ties
// in no defined order), at most `limit` of them. Rows of peers that no
// longer exist are not counted.
Result<std::vector<DashboardTopPeerRow>> DashboardTopPeers(int64_t from_ms, int64_t to_ms,
                                                           int64_t limit, TrafficSource source);

}  // namespace kelto
