/*
 * Builds the dashboard's views from the collector's snapshot and the store's aggregate queries.
 * Every "now" comes from Now(), which tests can replace through the shared Clock. DashboardSummary
 * starts from defaults and overlays whatever the snapshot and each query supply.
 * DashboardTimeseries and DashboardTopPeers map a range text to a RangeSpec, which fixes the span,
 * the bucket and whether samples or the hourly aggregate are read.
 */
#include "service/accounting/dashboard.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "store/dashboard_store.h"
#include "store/database.h"
#include "store/traffic_store.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace kelto::service {
namespace {

constexpr int64_t kMinuteMs = 60'000;
constexpr int64_t kHourMs = 60 * kMinuteMs;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int64_t kDefaultTopPeers = 10;

struct RangeSpec {
  const char* label;
  int64_t span_ms;
  int64_t bucket_ms;
  TrafficSource source;
};

// Each span is a whole number of buckets, so the traffic series always has span/bucket + 1 points:
// 61 for 1h, 289 for 24h and 169 for 7d.
constexpr RangeSpec kOneHour{"1h", kHourMs, kMinuteMs, TrafficSource::kSample};
constexpr RangeSpec kOneDay{"24h", kDayMs, 5 * kMinuteMs, TrafficSource::kSample};
constexpr RangeSpec kSevenDays{"7d", 7 * kDayMs, kHourMs, TrafficSource::kHourly};

// The match is exact and case-sensitive; any other text, empty included, gets 24 hours.
const RangeSpec& ChooseRange(std::string_view text) {
  if (text == "1h") return kOneHour;
  if (text == "7d") return kSevenDays;
  return kOneDay;
}

struct Clock {
  Mutex mu;
  std::function<int64_t()> now_ms GUARDED_BY(mu);
};

// The clock is allocated once and never destroyed, so a Now() during program exit still finds it.
Clock& DashboardClock() {
  static Clock* clock = new Clock();
  return *clock;
}

int64_t Now() {
  Clock& clock = DashboardClock();
  std::function<int64_t()> now_ms;
  {
    MutexLock lock(&clock.mu);
    // The hook is copied under the lock and called after the lock is released, so a slow hook
    // never blocks TEST_SetDashboardClock.
    now_ms = clock.now_ms;
  }
  return now_ms ? now_ms() : NowUnixMillis();
}

SecurityRiskVo Risk(const char* key, const char* severity) {
  SecurityRiskVo risk;
  risk.key = key;
  risk.severity = severity;
  return risk;
}

DataHealthVo StaleCollector(int64_t last_success_at) {
  DataHealthVo health;
  health.status = "stale";
  health.messageKey = "dashboard.error.collectorStale";
  health.lastSuccessAt = last_success_at;
  return health;
}

// An "unknown" state is a warning and any state other than "active" is critical; an unreachable
// traffic API adds a warning, so there are at most two risks.
std::vector<SecurityRiskVo> RisksOf(const DashboardHysteriaVo& hysteria) {
  std::vector<SecurityRiskVo> risks;
  if (hysteria.serviceState == "unknown") {
    risks.push_back(Risk("dashboard.security.hysteriaStateUnknown", "warning"));
  } else if (hysteria.serviceState != "active") {
    risks.push_back(Risk("dashboard.security.hysteriaStopped", "critical"));
  }
  if (!hysteria.apiReachable) {
    risks.push_back(Risk("dashboard.security.trafficApiUnavailable", "warning"));
  }
  return risks;
}

}  // namespace

int64_t LocalMidnightMillis(int64_t now_ms) {
  time_t seconds = static_cast<time_t>(now_ms / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;  // the offset in force at midnight, which may differ from now's
  return static_cast<int64_t>(mktime(&local)) * 1000;
}

DashboardSummaryVo DashboardSummary() {
  const int64_t now = Now();
  DashboardSummaryVo summary;
  summary.collectedAt = now;
  // These defaults stand when no snapshot was ever collected (CollectedAt 0), which reports the
  // collector as stale with lastSuccessAt 0.
  summary.health.collector = StaleCollector(0);
  summary.health.hysteria.status = "ok";
  summary.hysteria.serviceState = "unknown";

  const MetricsSnapshot snapshot = DashboardSnapshot();
  if (snapshot.CollectedAt > 0) {
    summary.collectedAt = snapshot.CollectedAt;
    summary.system = snapshot.System;
    summary.hysteria = snapshot.Hysteria;
    summary.peers.onlinePeers = snapshot.OnlinePeers;
    summary.peers.onlineDevices = snapshot.OnlineDevices;
    summary.health.collector = snapshot.CollectorState;
    summary.health.hysteria = snapshot.HysteriaState;
    // A snapshot collected 100,000 ms before now is past 90,000, so its figures are kept but the
    // collector turns stale, with lastSuccessAt set to the collection time.
    if (now - snapshot.CollectedAt > kCollectorStaleAfterMs) {
      summary.health.collector = StaleCollector(snapshot.CollectedAt);
    }
  }

  // Failed queries were logged by the record layer and leave their zeros.
  if (Result<DashboardPeerCounts> counts = DashboardPeerSummary(now); counts) {
    summary.peers.total = counts->total;
    summary.peers.enabled = counts->enabled;
    summary.peers.disabled = counts->disabled;
    summary.peers.expired = counts->expired;
  }
  if (Result<DashboardTrafficTotals> totals = DashboardTrafficSummary(); totals) {
    DashboardTrafficVo& traffic = summary.traffic;
    traffic.downloadBytes = totals->download_bytes;
    traffic.uploadBytes = totals->upload_bytes;
    traffic.totalBytes = totals->download_bytes + totals->upload_bytes;
    traffic.sinceResetDownloadBytes = totals->download_bytes;
    traffic.sinceResetUploadBytes = totals->upload_bytes;
    // Today's query runs only after the totals query succeeded; if it fails, today's bytes stay 0.
    if (Result<DashboardTrafficTotals> today = DashboardTrafficSince(LocalMidnightMillis(now));
        today) {
      traffic.todayDownloadBytes = today->download_bytes;
      traffic.todayUploadBytes = today->upload_bytes;
    }
  }

  summary.securityRisks = RisksOf(summary.hysteria);
  return summary;
}

Result<DashboardTimeseriesVo> DashboardTimeseries(std::string_view range) {
  const RangeSpec& spec = ChooseRange(TrimSpace(range));
  const int64_t to = Now();
  const int64_t from = to - spec.span_ms;
  DashboardTimeseriesVo series;
  series.range = spec.label;
  series.collectedAt = to;
  if (to < from) return series;

  std::vector<DashboardTrafficPoint> traffic =
      TRY(DashboardTrafficTimeseries(from, to, spec.bucket_ms, spec.source));
  // With one-minute buckets, from = 1,000,030,000 gives base 1,000,020,000.
  const int64_t base = from - from % spec.bucket_ms;
  size_t next = 0;
  for (int64_t ts = base; ts <= to; ts += spec.bucket_ms) {
    DashboardSeriesPointVo point;
    point.ts = ts;
    // Both lists ascend, so one pass merges them.
    while (next < traffic.size() && traffic[next].ts < ts) ++next;
    // A bucket without a row keeps download and upload at 0; a row whose ts is not on a bucket
    // boundary is stepped over and never shown.
    if (next < traffic.size() && traffic[next].ts == ts) {
      point.download = traffic[next].download;
      point.upload = traffic[next].upload;
    }
    series.traffic.push_back(point);
  }

  // System points are copied as returned, with no empty buckets filled in, and the list stays
  // empty when the sample table is missing.
  if (MetricSampleTableExists()) {
    std::vector<DashboardSystemPoint> system =
        TRY(DashboardSystemTimeseries(from, to, spec.bucket_ms));
    for (const DashboardSystemPoint& point : system) {
      DashboardSeriesPointVo out;
      out.ts = point.ts;
      out.cpu = point.cpu;
      out.mem = point.mem;
      series.system.push_back(out);
    }
  }
  return series;
}

Result<std::vector<DashboardTopPeerVo>> DashboardTopPeers(std::string_view range, int64_t limit) {
  const std::string text = ToLowerAscii(TrimSpace(range));
  const RangeSpec& spec = ChooseRange(text);
  const int64_t to = Now();
  const int64_t from = to - spec.span_ms;
  // Zero or negative limits become 10; larger limits pass to the query unchanged.
  if (limit < 1) limit = kDefaultTopPeers;
  // The ::kelto:: qualification reaches the store's query instead of recursing into this function
  // of the same name.
  std::vector<DashboardTopPeerRow> rows =
      TRY(::kelto::DashboardTopPeers(from, to, limit, spec.source));
  std::vector<DashboardTopPeerVo> peers;
  peers.reserve(rows.size());
  for (DashboardTopPeerRow& row : rows) {
    peers.push_back({.peerId = row.peer_id,
                     .name = std::move(row.name),
                     .remark = std::move(row.remark),
                     .download = row.download,
                     .upload = row.upload,
                     .total = row.total});
  }
  return peers;
}

// Runs the full summary, queries included, just to get its risks.
std::vector<SecurityRiskVo> DashboardSecurity() { return DashboardSummary().securityRisks; }

void TEST_SetDashboardClock(std::function<int64_t()> now_ms) {
  Clock& clock = DashboardClock();
  MutexLock lock(&clock.mu);
  clock.now_ms = std::move(now_ms);
}

}  // namespace kelto::service
