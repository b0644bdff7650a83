#include "store/dashboard_store.h"

#include <algorithm>

#include <memory>
#include <span>
#include <string_view>

#include "store/database.h"
#include "store/store_errors.h"

namespace kelto {
namespace {

// Runs one read statement on the process-wide database, calling `on_row` for
// each row.
Status QueryRows(std::string_view sql, std::span<const SqlValue> params,
                 const Connection::RowCallback& on_row) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  return db->WithConnection([&](Connection& conn) -> Status {
    Status done = conn.Query(sql, params, on_row);
    if (!done.has_value()) return Fail(StorageFailure(done.error()));
    return Ok();
  });
}

int64_t BucketBase(int64_t from_ms, int64_t bucket_ms) { return from_ms - from_ms % bucket_ms; }

// The per-bucket traffic statements. Rows are summed per distinct time first
// (one time per accounting cycle, so few groups) and only those sums are
// bucketed: grouping every row by a computed bucket makes SQLite sort all of
// them. ?1 base, ?2 bucket, ?3 lower bound, ?4 upper bound.
constexpr std::string_view kSampleSeriesSql =
    "SELECT ?1 + ((t - ?1) / ?2) * ?2 AS bucket, SUM(rx), SUM(tx) FROM ("
    "SELECT sampled_at AS t, SUM(rx_bytes) AS rx, SUM(tx_bytes) AS tx FROM traffic_sample "
    "WHERE sampled_at >= ?3 AND sampled_at <= ?4 GROUP BY sampled_at) "
    "GROUP BY bucket ORDER BY bucket";
constexpr std::string_view kHourlySeriesSql =
    "SELECT ?1 + ((t - ?1) / ?2) * ?2 AS bucket, SUM(rx), SUM(tx) FROM ("
    "SELECT hour_start AS t, SUM(rx_bytes) AS rx, SUM(tx_bytes) AS tx FROM traffic_aggregate_hourly "
    "WHERE hour_start >= ?3 AND hour_start <= ?4 GROUP BY hour_start) "
    "GROUP BY bucket ORDER BY bucket";

// Per-peer sums first, then the join: the join then touches one row per
// peer instead of one per sample. ?1 lower bound, ?2 upper bound, ?3 limit.
// The same over samples, with whole hours read from the hourly rows (a
// user's sample and its hourly addition are written together, so an hour's
// row is the sum of its samples): samples only from ?1 to the first whole
// hour ?4 and from the last hour start ?5 to ?2.
constexpr std::string_view kSampleTopSql =
    "SELECT p.id, p.name, p.remark, t.rx, t.tx, t.rx + t.tx AS total FROM ("
    "SELECT peer_id, SUM(rx) AS rx, SUM(tx) AS tx FROM ("
    " SELECT peer_id, rx_bytes AS rx, tx_bytes AS tx FROM traffic_sample"
    "  WHERE sampled_at >= ?1 AND sampled_at < ?4 AND sampled_at <= ?2"
    " UNION ALL"
    " SELECT peer_id, rx_bytes, tx_bytes FROM traffic_aggregate_hourly"
    "  WHERE hour_start >= ?4 AND hour_start < ?5"
    " UNION ALL"
    " SELECT peer_id, rx_bytes, tx_bytes FROM traffic_sample"
    "  WHERE sampled_at >= ?5 AND sampled_at <= ?2) "
    "GROUP BY peer_id) AS t "
    "JOIN peer AS p ON p.id = t.peer_id ORDER BY total DESC LIMIT ?3";
constexpr std::string_view kHourlyTopSql =
    "SELECT p.id, p.name, p.remark, t.rx, t.tx, t.rx + t.tx AS total FROM ("
    "SELECT peer_id, SUM(rx_bytes) AS rx, SUM(tx_bytes) AS tx FROM traffic_aggregate_hourly "
    "WHERE hour_start >= ?1 AND hour_start <= ?2 GROUP BY peer_id) AS t "
    "JOIN peer AS p ON p.id = t.peer_id ORDER BY total DESC LIMIT ?3";

}  // namespace

Result<DashboardPeerCounts> DashboardPeerSummary(int64_t now_ms) {
  DashboardPeerCounts counts;
  const SqlValue params[] = {now_ms};
  TRY(QueryRows("SELECT COUNT(*), "
                "COALESCE(SUM(CASE WHEN disabled = 0 THEN 1 ELSE 0 END), 0), "
                "COALESCE(SUM(CASE WHEN disabled = 1 THEN 1 ELSE 0 END), 0), "
                "COALESCE(SUM(CASE WHEN expires_at > 0 AND expires_at < ?1 THEN 1 ELSE 0 END), 0) "
                "FROM peer",
                params, [&](const Row& row) {
                  counts.total = row.Int64(0);
                  counts.enabled = row.Int64(1);
                  counts.disabled = row.Int64(2);
                  counts.expired = row.Int64(3);
                }));
  return counts;
}

Result<DashboardTrafficTotals> DashboardTrafficSummary() {
  DashboardTrafficTotals totals;
  TRY(QueryRows("SELECT COALESCE(SUM(download_bytes), 0), COALESCE(SUM(upload_bytes), 0) FROM peer",
                {}, [&](const Row& row) {
                  totals.download_bytes = row.Int64(0);
                  totals.upload_bytes = row.Int64(1);
                }));
  return totals;
}

Result<DashboardTrafficTotals> DashboardTrafficSince(int64_t since_ms) {
  DashboardTrafficTotals totals;
  constexpr int64_t kHour = 3'600'000;
  // The first hour boundary at or after `since_ms` (local midnight is one
  // in zones with whole-hour offsets).
  int64_t first_hour = since_ms % kHour == 0 ? since_ms : BucketBase(since_ms, kHour) + kHour;
  const SqlValue params[] = {since_ms, first_hour};
  TRY(QueryRows("SELECT COALESCE(SUM(rx), 0), COALESCE(SUM(tx), 0) FROM ("
                " SELECT rx_bytes AS rx, tx_bytes AS tx FROM traffic_sample"
                "  WHERE sampled_at >= ?1 AND sampled_at < ?2"
                " UNION ALL"
                " SELECT rx_bytes, tx_bytes FROM traffic_aggregate_hourly WHERE hour_start >= ?2)",
                params, [&](const Row& row) {
                  totals.download_bytes = row.Int64(0);
                  totals.upload_bytes = row.Int64(1);
                }));
  return totals;
}

Result<std::vector<DashboardTrafficPoint>> DashboardTrafficTimeseries(int64_t from_ms, int64_t to_ms,
                                                                      int64_t bucket_ms,
                                                                      TrafficSource source) {
  const int64_t base = BucketBase(from_ms, bucket_ms);
  const bool hourly = source == TrafficSource::kHourly;
  const SqlValue params[] = {base, bucket_ms, hourly ? base : from_ms, to_ms};
  std::vector<DashboardTrafficPoint> points;
  TRY(QueryRows(hourly ? kHourlySeriesSql : kSampleSeriesSql, params, [&](const Row& row) {
    points.push_back({.ts = row.Int64(0), .download = row.Int64(1), .upload = row.Int64(2)});
  }));
  return points;
}

Result<std::vector<DashboardSystemPoint>> DashboardSystemTimeseries(int64_t from_ms, int64_t to_ms,
                                                                    int64_t bucket_ms) {
  const int64_t base = BucketBase(from_ms, bucket_ms);
  const SqlValue params[] = {base, bucket_ms, from_ms, to_ms};
  std::vector<DashboardSystemPoint> points;
  TRY(QueryRows("SELECT ?1 + ((sampled_at - ?1) / ?2) * ?2 AS bucket, "
                "AVG(cpu_percent), AVG(mem_percent) FROM metric_sample "
                "WHERE sampled_at >= ?3 AND sampled_at <= ?4 GROUP BY bucket ORDER BY bucket",
                params, [&](const Row& row) {
                  points.push_back({.ts = row.Int64(0), .cpu = row.Double(1), .mem = row.Double(2)});
                }));
  return points;
}

Result<std::vector<DashboardTopPeerRow>> DashboardTopPeers(int64_t from_ms, int64_t to_ms,
                                                           int64_t limit, TrafficSource source) {
  constexpr int64_t kHour = 3'600'000;
  const int64_t first_hour =
      from_ms % kHour == 0 ? from_ms : BucketBase(from_ms, kHour) + kHour;
  const int64_t last_hour = std::max(first_hour, BucketBase(to_ms, kHour));
  const SqlValue params[] = {from_ms, to_ms, limit, first_hour, last_hour};
  const bool hourly = source == TrafficSource::kHourly;
  std::vector<DashboardTopPeerRow> rows;
  TRY(QueryRows(hourly ? kHourlyTopSql : kSampleTopSql,
                hourly ? std::span<const SqlValue>(params, 3) : std::span<const SqlValue>(params),
                [&](const Row& row) {
                  rows.push_back({.peer_id = row.Int64(0),
                                  .name = row.Text(1),
                                  .remark = row.Text(2),
                                  .download = row.Int64(3),
                                  .upload = row.Int64(4),
                                  .total = row.Int64(5)});
                }));
  return rows;
}

}  // namespace kelto
