/*
 * Writes and reads the statistics tables: raw traffic samples, hourly per-peer totals and host
 * metric snapshots. Sample inserts are built from RecordTable column maps, and the hourly total is
 * an additive upsert. Retention deletes rows under a cutoff, and only when the table exists. The
 * traffic writes also come in an On form that runs on a connection the caller already holds. The
 * functions here that fetch the database themselves return kSqliteNotInitialized when
 * CurrentDatabase is null.
 */
#include "store/traffic_store.h"

#include <memory>
#include <string_view>

#include "store/database.h"
#include "store/record_table.h"
#include "store/store_errors.h"

namespace kelto {
namespace {

// Column map that pairs each traffic_sample column with a TrafficSample member. As a
// function-local static it is built once, on first use, with thread-safe initialization, and
// Insert derives its SQL and parameters from it.
const RecordTable<TrafficSample>& TrafficSampleTable() {
  using T = RecordTable<TrafficSample>;
  static const T table("traffic_sample", {
                                             T::Of("id", &TrafficSample::Id),
                                             T::Of("peer_id", &TrafficSample::PeerId),
                                             T::Of("auth_id", &TrafficSample::AuthId),
                                             T::Of("rx_bytes", &TrafficSample::RxBytes),
                                             T::Of("tx_bytes", &TrafficSample::TxBytes),
                                             T::Of("sampled_at", &TrafficSample::SampledAt),
                                             T::Of("create_time", &TrafficSample::CreateTime),
                                             T::Of("update_time", &TrafficSample::UpdateTime),
                                         });
  return table;
}

// Column map for metric_sample, built once in the same way as TrafficSampleTable.
const RecordTable<MetricSample>& MetricSampleTable() {
  using T = RecordTable<MetricSample>;
  static const T table("metric_sample", {
                                            T::Of("id", &MetricSample::Id),
                                            T::Of("sampled_at", &MetricSample::SampledAt),
                                            T::Of("cpu_percent", &MetricSample::CpuPercent),
                                            T::Of("load1", &MetricSample::Load1),
                                            T::Of("mem_used_bytes", &MetricSample::MemUsedBytes),
                                            T::Of("mem_total_bytes",
                                                  &MetricSample::MemTotalBytes),
                                            T::Of("mem_percent", &MetricSample::MemPercent),
                                            T::Of("disk_path", &MetricSample::DiskPath),
                                            T::Of("disk_used_bytes",
                                                  &MetricSample::DiskUsedBytes),
                                            T::Of("disk_total_bytes",
                                                  &MetricSample::DiskTotalBytes),
                                            T::Of("disk_percent", &MetricSample::DiskPercent),
                                            T::Of("hysteria_running",
                                                  &MetricSample::HysteriaRunning),
                                            T::Of("online_peers", &MetricSample::OnlinePeers),
                                            T::Of("online_devices",
                                                  &MetricSample::OnlineDevices),
                                            T::Of("create_time", &MetricSample::CreateTime),
                                            T::Of("update_time", &MetricSample::UpdateTime),
                                        });
  return table;
}

// Runs one write statement on the process-wide database.
Status ExecWrite(std::string_view sql, std::span<const SqlValue> params) {
  // Runs on a connection from WithConnection, with no transaction of its own; a driver error
  // becomes a failed Status through StorageFailure.
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  return db->WithConnection([&](Connection& conn) -> Status {
    Result<Connection::ExecResult> done = conn.Exec(sql, params);
    if (!done.has_value()) return Fail(StorageFailure(done.error()));
    return Ok();
  });
}

Status CleanupOlderThan(std::string_view table, std::string_view sql, int64_t cutoff_ms) {
  // Retention must not fail on a database whose table was dropped by hand.
  if (!tableExists(table)) return Ok();
  // The strict comparison keeps rows equal to the cutoff: with cutoff_ms 1000, a row at 999 is
  // deleted and one at 1000 stays.
  const SqlValue params[] = {cutoff_ms};
  return ExecWrite(sql, params);
}

}  // namespace

Status SaveTrafficSample(const TrafficSample& sample) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  // Hands the connection to SaveTrafficSampleOn, so both paths build the same INSERT.
  return db->WithConnection([&](Connection& conn) { return SaveTrafficSampleOn(conn, sample); });
}

Status SaveTrafficSampleOn(Connection& conn, const TrafficSample& sample) {
  SqlStatement insert = TrafficSampleTable().Insert(sample);
  Result<Connection::ExecResult> done = conn.Exec(insert.sql, insert.params);
  if (!done.has_value()) return Fail(StorageFailure(done.error()));
  return Ok();
}

namespace {

// One statement: the addition happens inside the database, so two
// collections adding to the same hour at once both count.
constexpr std::string_view kAddToHourSql =
    "INSERT INTO traffic_aggregate_hourly(peer_id, hour_start, rx_bytes, tx_bytes) "
    "VALUES(?, ?, ?, ?) "
    "ON CONFLICT(peer_id, hour_start) DO UPDATE SET "
    "rx_bytes = rx_bytes + excluded.rx_bytes, tx_bytes = tx_bytes + excluded.tx_bytes";

}  // namespace

Status UpsertTrafficAggregateHourly(int64_t peer_id, int64_t hour_start, int64_t rx_bytes,
                                    int64_t tx_bytes) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  return db->WithConnection([&](Connection& conn) {
    return UpsertTrafficAggregateHourlyOn(conn, peer_id, hour_start, rx_bytes, tx_bytes);
  });
}

Status UpsertTrafficAggregateHourlyOn(Connection& conn, int64_t peer_id, int64_t hour_start,
                                      int64_t rx_bytes, int64_t tx_bytes) {
  // When both counts are zero it returns without running a statement, so no all-zero row is
  // created; one nonzero count is enough to write.
  if (rx_bytes == 0 && tx_bytes == 0) return Ok();
  // The order matches the placeholders of kAddToHourSql. An existing row with rx 100 and tx 50
  // that receives rx 10 and tx 5 becomes 110 and 55.
  const SqlValue params[] = {peer_id, hour_start, rx_bytes, tx_bytes};
  Result<Connection::ExecResult> done = conn.Exec(kAddToHourSql, params);
  if (!done.has_value()) return Fail(StorageFailure(done.error()));
  return Ok();
}

Status SaveMetricSample(const MetricSample& sample) {
  // Metric samples have no On form; the insert goes through ExecWrite on a connection of its own.
  SqlStatement insert = MetricSampleTable().Insert(sample);
  return ExecWrite(insert.sql, insert.params);
}

// Each cleanup names its table for the existence check and deletes by that table's time column:
// sampled_at here and for metric_sample, hour_start for the hourly rows, day_start for the daily
// ones.
Status CleanupTrafficSample(int64_t cutoff_ms) {
  return CleanupOlderThan("traffic_sample", "DELETE FROM traffic_sample WHERE sampled_at < ?",
                          cutoff_ms);
}

Status CleanupTrafficAggregateHourly(int64_t cutoff_ms) {
  return CleanupOlderThan("traffic_aggregate_hourly",
                          "DELETE FROM traffic_aggregate_hourly WHERE hour_start < ?", cutoff_ms);
}

Status CleanupTrafficAggregateDaily(int64_t cutoff_ms) {
  return CleanupOlderThan("traffic_aggregate_daily",
                          "DELETE FROM traffic_aggregate_daily WHERE day_start < ?", cutoff_ms);
}

// Forwards to tableExists, with no CurrentDatabase check of its own.
bool MetricSampleTableExists() { return tableExists("metric_sample"); }

Status CleanupMetricSample(int64_t cutoff_ms) {
  return CleanupOlderThan("metric_sample", "DELETE FROM metric_sample WHERE sampled_at < ?",
                          cutoff_ms);
}

namespace {

// Shared reader. sql must select a time, rx and tx as columns 0 to 2, and take peer_id, from_ms
// and to_ms as its three placeholders in that order; rows are pushed in the order returned.
Result<std::vector<PeerTrafficAt>> listPeerTraffic(std::string_view sql, int64_t peer_id,
                                                   int64_t from_ms, int64_t to_ms) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  return db->WithConnection([&](Connection& conn) -> Result<std::vector<PeerTrafficAt>> {
    std::vector<PeerTrafficAt> rows;
    Status queried = conn.Query(sql, {peer_id, from_ms, to_ms}, [&](const Row& row) {
      rows.push_back({.at = row.Int64(0), .rx_bytes = row.Int64(1), .tx_bytes = row.Int64(2)});
    });
    // A failed query returns its error through StorageFailure, and any rows already collected are
    // dropped.
    if (!queried.has_value()) return StorageFailure(queried.error());
    return rows;
  });
}

}  // namespace

Result<std::vector<PeerTrafficAt>> ListPeerHourlyTraffic(int64_t peer_id, int64_t from_ms,
                                                         int64_t to_ms) {
  // Half-open window: from_ms 0 and to_ms 7200000 return hour_start 0 and 3600000, but not
  // 7200000.
  return listPeerTraffic(
      "SELECT hour_start, rx_bytes, tx_bytes FROM traffic_aggregate_hourly "
      "WHERE peer_id = ? AND hour_start >= ? AND hour_start < ? ORDER BY hour_start",
      peer_id, from_ms, to_ms);
}

Result<std::vector<PeerTrafficAt>> ListPeerTrafficSamples(int64_t peer_id, int64_t from_ms,
                                                          int64_t to_ms) {
  // The same half-open window, applied to the raw samples' sampled_at.
  return listPeerTraffic(
      "SELECT sampled_at, rx_bytes, tx_bytes FROM traffic_sample "
      "WHERE peer_id = ? AND sampled_at >= ? AND sampled_at < ? ORDER BY sampled_at",
      peer_id, from_ms, to_ms);
}

}  // namespace kelto
