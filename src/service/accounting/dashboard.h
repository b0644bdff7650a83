// File: service/accounting/dashboard.h
//
// The dashboard's figures: a summary of the host, Hysteria2, the peers, the
// traffic, the health of the data and the security risks; traffic and host
// time series over a range; the peers with most traffic.
//
//   DashboardSummaryVo summary = DashboardSummary();
//   DashboardTimeseriesVo series = TRY(DashboardTimeseries("7d"));
//
// The summary reads the collector's snapshot (service/accounting/metrics.h) and three
// small aggregate queries; nothing here measures the host or calls
// Hysteria2.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/accounting/metrics.h"
#include "util/error.h"

namespace kelto::service {

// A collector snapshot older than this (now - collection time) is stale.
inline constexpr int64_t kCollectorStaleAfterMs = 90'000;

struct SecurityRiskVo {
  std::string key;          // message key
  std::string severity;     // "warning" or "critical"
  std::string actionRoute;  // empty for every risk raised here
  bool dismissible = false;
};

struct DashboardPeerVo {
  int64_t total = 0;
  int64_t enabled = 0;
  int64_t disabled = 0;
  int64_t expired = 0;
  int64_t onlinePeers = 0;
  int64_t onlineDevices = 0;
};

// Byte counts. The "since reset" pair equals the counters' sums, since the
// counters run from the last reset.
struct DashboardTrafficVo {
  int64_t downloadBytes = 0;
  int64_t uploadBytes = 0;
  int64_t totalBytes = 0;
  int64_t todayDownloadBytes = 0;  // samples since local midnight
  int64_t todayUploadBytes = 0;
  int64_t sinceResetDownloadBytes = 0;
  int64_t sinceResetUploadBytes = 0;
};

struct DashboardHealthVo {
  DataHealthVo collector;
  DataHealthVo hysteria;
};

struct DashboardSummaryVo {
  int64_t collectedAt = 0;
  DashboardSystemVo system;
  DashboardHysteriaVo hysteria;
  DashboardPeerVo peers;
  DashboardTrafficVo traffic;
  DashboardHealthVo health;
  std::vector<SecurityRiskVo> securityRisks;
};

// A traffic point carries download and upload, a system point cpu and mem;
// a traffic bucket without rows has only its ts.
struct DashboardSeriesPointVo {
  int64_t ts = 0;
  int64_t download = 0;
  int64_t upload = 0;
  double cpu = 0;
  double mem = 0;
};

struct DashboardTimeseriesVo {
  std::string range;  // "1h", "24h" or "7d": the range applied
  std::vector<DashboardSeriesPointVo> traffic;
  std::vector<DashboardSeriesPointVo> system;
  int64_t collectedAt = 0;  // request time
};

struct DashboardTopPeerVo {
  int64_t peerId = 0;
  std::string name;
  std::string remark;
  int64_t download = 0;
  int64_t upload = 0;
  int64_t total = 0;
};

// Never fails: every part that cannot be read falls back to zeros or
// defaults.
DashboardSummaryVo DashboardSummary();

// `range` trimmed and compared exactly: "1h" (buckets of a minute), "7d"
// (hours, from the hourly aggregate), anything else "24h" (five minutes).
// Traffic has one point per bucket from the bucket boundary at or before
// now - span up to now; system points only for buckets with samples.
// Errors: kSystemError when a query fails.
Result<DashboardTimeseriesVo> DashboardTimeseries(std::string_view range);

// The peers with most traffic over the range (trimmed and lower-cased, so
// "1H" is one hour), at most `limit` (below 1: 10). Errors: kSystemError.
Result<std::vector<DashboardTopPeerVo>> DashboardTopPeers(std::string_view range, int64_t limit);

// The risks of the summary.
std::vector<SecurityRiskVo> DashboardSecurity();

// Local midnight at or before `now_ms`, in the process's time zone.
int64_t LocalMidnightMillis(int64_t now_ms);

// Test hook: the clock of later requests; null restores the system clock.
void TEST_SetDashboardClock(std::function<int64_t()> now_ms);

}  // namespace kelto::service
