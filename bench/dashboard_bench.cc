// The dashboard's queries over one day of statistics for 1,000 peers.
//
// A fresh database in a temporary folder is loaded once, in one transaction
// with prepared statements: 1,000 peers, one traffic sample per peer per
// 30 s over the 24 hours before "now" (2,880,000 rows), the hourly
// aggregates of those samples (24,000 rows) and one metric sample per 10 s
// (8,640 rows). The dashboard's clock is fixed at "now".
//
// Benchmarks, in this order:
//   * Baseline/FullScan: SUM over every traffic sample read from the table
//     (no index), the cheapest read of all rows, measured in the same run as
//     the yardstick;
//   * the service calls behind the four endpoints: Summary, Timeseries/24h,
//     Timeseries/7d, Timeseries/1h, TopPeers/24h;
//   * Shape/...: the straightforward query texts the store does not use, for
//     comparison (see docs/PERFORMANCE.md).
// Each service and shape benchmark also reports `x_scan`, its time per
// iteration over the baseline's. The result of each service call's last
// iteration is checked against plain SQL over the raw samples and peers (the
// store reads hourly rows where it can: these sums do not); a wrong result
// fails the run (exit status 1).
//
// Usage: dashboard_bench [--peers N] [--db PATH] [google benchmark flags]
//   --db PATH  keep the database at PATH: loaded when the file does not
//              exist, reused as it is when it does (and then --peers is
//              whatever it was loaded with).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bulk_insert.h"
#include "check.h"
#include "service/accounting/dashboard.h"
#include "service/accounting/metrics.h"
#include "store/database.h"
#include "store/migrations.h"

namespace kelto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kNow = 1'710'498'627'500;  // an instant aligned to no bucket
constexpr int64_t kCycleMs = 30'000;
constexpr int64_t kCycles = 24 * 3600 * 1000 / kCycleMs;  // 2,880 per day
constexpr int64_t kMetricEveryMs = 10'000;

int g_peers = 1000;
double g_scan_seconds = 0;  // per iteration, from the baseline

void Check(const Status& status, const char* what) { bench::CheckSetUp(status, what); }

// Bytes of peer `peer` in cycle `cycle`: varied, deterministic, never 0.
int64_t RxBytes(int64_t peer, int64_t cycle) { return 1000 + (peer * 7919 + cycle * 104729) % 50000; }
int64_t TxBytes(int64_t peer, int64_t cycle) { return 100 + (peer * 31 + cycle * 17) % 5000; }

void InstallClockAndSnapshot() {
  service::TEST_SetDashboardClock([] { return kNow; });
  MetricsSnapshot snapshot;
  snapshot.CollectedAt = kNow - 5000;
  snapshot.Hysteria.serviceState = "active";
  snapshot.Hysteria.running = true;
  snapshot.Hysteria.apiReachable = true;
  snapshot.CollectorState = {.status = "ok", .messageKey = "", .lastSuccessAt = kNow - 5000};
  snapshot.HysteriaState = snapshot.CollectorState;
  TEST_SetSnapshot(snapshot);
}

void Load(const std::string& path) {
  Check(InitSqliteDBAt(path), "open");
  Check(runMigrations(), "migrations");
  std::shared_ptr<Database> db = CurrentDatabase();
  const int64_t first_cycle_at = kNow - (kCycles - 1) * kCycleMs;
  const int64_t peers = g_peers;
  auto started = Clock::now();
  // Dirty pages stay in memory until the commit instead of spilling into the
  // log one by one.
  Check(db->WithConnection([](Connection& conn) { return conn.ExecScript("PRAGMA cache_size = -1048576"); }),
        "cache size");
  Check(db->WithWriteTx([&](Connection& conn) -> Status {
          TRY(bench::InsertRows(conn,
                         "INSERT INTO peer(id, name, remark, auth_id, secret_digest, download_bytes, "
                         "upload_bytes, expires_at, disabled) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         peers, [&](sqlite3_stmt* stmt, int64_t i) {
                           const int64_t id = i + 1;
                           std::string name = fmt::format("peer{:05}", id);
                           std::string auth = fmt::format("auth-{:05}", id);
                           std::string digest = fmt::format("digest-{:05}", id);
                           sqlite3_bind_int64(stmt, 1, id);
                           sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
                           sqlite3_bind_text(stmt, 3, "bench", -1, SQLITE_STATIC);
                           sqlite3_bind_text(stmt, 4, auth.c_str(), -1, SQLITE_TRANSIENT);
                           sqlite3_bind_text(stmt, 5, digest.c_str(), -1, SQLITE_TRANSIENT);
                           sqlite3_bind_int64(stmt, 6, id * 1'000'000);
                           sqlite3_bind_int64(stmt, 7, id * 100'000);
                           sqlite3_bind_int64(stmt, 8, id % 10 == 0 ? kNow - 1 : 0);
                           sqlite3_bind_int64(stmt, 9, id % 7 == 0 ? 1 : 0);
                         }));
          // Cycle by cycle, every peer in each: the order the accounting
          // cycle writes them in.
          TRY(bench::InsertRows(conn,
                         "INSERT INTO traffic_sample(peer_id, auth_id, rx_bytes, tx_bytes, sampled_at) "
                         "VALUES(?, ?, ?, ?, ?)",
                         kCycles * peers, [&](sqlite3_stmt* stmt, int64_t i) {
                           const int64_t cycle = i / peers;
                           const int64_t id = i % peers + 1;
                           char auth[32];
                           int length = std::snprintf(auth, sizeof(auth), "auth-%05lld",
                                                      static_cast<long long>(id));
                           sqlite3_bind_int64(stmt, 1, id);
                           sqlite3_bind_text(stmt, 2, auth, length, SQLITE_TRANSIENT);
                           sqlite3_bind_int64(stmt, 3, RxBytes(id, cycle));
                           sqlite3_bind_int64(stmt, 4, TxBytes(id, cycle));
                           sqlite3_bind_int64(stmt, 5, first_cycle_at + cycle * kCycleMs);
                         }));
          TRY(conn.ExecScript(
              "INSERT INTO traffic_aggregate_hourly(peer_id, hour_start, rx_bytes, tx_bytes) "
              "SELECT peer_id, sampled_at - sampled_at % 3600000, SUM(rx_bytes), SUM(tx_bytes) "
              "FROM traffic_sample GROUP BY 1, 2"));
          const int64_t metrics = 24 * 3600 * 1000 / kMetricEveryMs;
          TRY(bench::InsertRows(conn,
                         "INSERT INTO metric_sample(sampled_at, cpu_percent, mem_percent, "
                         "disk_percent, online_peers, online_devices) VALUES(?, ?, ?, ?, ?, ?)",
                         metrics, [&](sqlite3_stmt* stmt, int64_t i) {
                           sqlite3_bind_int64(stmt, 1, kNow - (metrics - 1 - i) * kMetricEveryMs);
                           sqlite3_bind_double(stmt, 2, static_cast<double>(i % 1000) / 10);
                           sqlite3_bind_double(stmt, 3, 40 + static_cast<double>(i % 200) / 10);
                           sqlite3_bind_double(stmt, 4, 55.5);
                           sqlite3_bind_int64(stmt, 5, peers / 2);
                           sqlite3_bind_int64(stmt, 6, peers);
                         }));
          return Ok();
        }),
        "load");
  // Back to the size every server connection has, so the queries below read
  // the way they do in the server.
  Check(db->WithConnection([](Connection& conn) -> Status {
          TRY(conn.ExecScript("PRAGMA cache_size = -2000"));
          return conn.ExecScript("ANALYZE");
        }),
        "analyze");
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::fprintf(stderr, "loaded %d peers, %lld traffic samples, hourly aggregates and metric samples in %.1f s\n",
               g_peers, static_cast<long long>(kCycles * g_peers), seconds);
}

// Times each iteration of `body` and reports the mean against the baseline.
template <typename Body>
void Timed(benchmark::State& state, Body body) {
  auto started = Clock::now();
  for (auto _ : state) body(state);
  double per_iteration = std::chrono::duration<double>(Clock::now() - started).count() /
                         static_cast<double>(state.iterations());
  if (g_scan_seconds > 0) state.counters["x_scan"] = per_iteration / g_scan_seconds;
}

void QueryOrDie(benchmark::State& state, const char* sql, std::initializer_list<SqlValue> params) {
  int64_t rows = 0;
  Status done = CurrentDatabase()->WithConnection([&](Connection& conn) {
    return conn.Query(sql, params, [&](const Row&) { ++rows; });
  });
  if (!done) bench::Wrong(state, std::string(sql) + ": " + done.error().message());
  benchmark::DoNotOptimize(rows);
}

// The integers of the one row `sql` gives.
std::vector<int64_t> Direct(const char* sql, std::initializer_list<SqlValue> params) {
  std::vector<int64_t> values;
  Check(CurrentDatabase()->WithConnection([&](Connection& conn) {
          return conn.Query(sql, params, [&](const Row& row) {
            for (int i = 0; i < row.ColumnCount(); ++i) values.push_back(row.Int64(i));
          });
        }),
        sql);
  return values;
}

void CheckSummary(const service::DashboardSummaryVo& summary) {
  std::vector<int64_t> peers = Direct(
      "SELECT COUNT(*), COALESCE(SUM(disabled = 0), 0), COALESCE(SUM(disabled != 0), 0), "
      "COALESCE(SUM(download_bytes), 0), COALESCE(SUM(upload_bytes), 0) FROM peer",
      {});
  bench::CheckEqual(summary.peers.total, peers[0], "summary: peers");
  bench::CheckEqual(summary.peers.enabled, peers[1], "summary: enabled peers");
  bench::CheckEqual(summary.peers.disabled, peers[2], "summary: disabled peers");
  bench::CheckEqual(summary.traffic.downloadBytes, peers[3], "summary: download bytes");
  bench::CheckEqual(summary.traffic.uploadBytes, peers[4], "summary: upload bytes");
  std::vector<int64_t> today = Direct(
      "SELECT COALESCE(SUM(rx_bytes), 0), COALESCE(SUM(tx_bytes), 0) FROM traffic_sample NOT INDEXED "
      "WHERE sampled_at >= ?",
      {service::LocalMidnightMillis(kNow)});
  bench::CheckEqual(summary.traffic.todayDownloadBytes, today[0], "summary: today's download bytes");
  bench::CheckEqual(summary.traffic.todayUploadBytes, today[1], "summary: today's upload bytes");
  bench::Check(today[0] > 0, "summary: no traffic today in the loaded data");
}

// Every byte of the series' range is in exactly one of its points.
void CheckSeries(const service::DashboardTimeseriesVo& series, int64_t range_ms) {
  int64_t download = 0;
  int64_t upload = 0;
  for (const service::DashboardSeriesPointVo& point : series.traffic) {
    download += point.download;
    upload += point.upload;
  }
  const int64_t first = series.traffic.empty() ? kNow : series.traffic.front().ts;
  std::vector<int64_t> direct = Direct(
      "SELECT COALESCE(SUM(rx_bytes), 0), COALESCE(SUM(tx_bytes), 0) FROM traffic_sample NOT INDEXED "
      "WHERE sampled_at >= ? AND sampled_at <= ?",
      {std::max(first, kNow - range_ms), kNow});
  bench::CheckEqual(download, direct[0], "series " + series.range + ": download bytes");
  bench::CheckEqual(upload, direct[1], "series " + series.range + ": upload bytes");
}

// The ten peers with the most traffic in the last 24 hours, from the raw
// samples.
void CheckTopPeers(const std::vector<service::DashboardTopPeerVo>& top) {
  std::vector<int64_t> direct = Direct(
      "SELECT peer_id, SUM(rx_bytes), SUM(tx_bytes) FROM traffic_sample NOT INDEXED "
      "WHERE sampled_at >= ? AND sampled_at <= ? GROUP BY peer_id "
      "ORDER BY SUM(rx_bytes + tx_bytes) DESC, peer_id LIMIT 10",
      {kNow - 24 * 3600 * 1000LL, kNow});
  if (!bench::CheckEqual(top.size() * 3, direct.size(), "top peers: count x 3")) return;
  for (size_t i = 0; i < top.size(); ++i) {
    const std::string at = fmt::format("top peers [{}]", i);
    bench::CheckEqual(top[i].download, direct[i * 3 + 1], at + ": download");
    bench::CheckEqual(top[i].upload, direct[i * 3 + 2], at + ": upload");
    bench::CheckEqual(top[i].total, direct[i * 3 + 1] + direct[i * 3 + 2], at + ": total");
  }
}

void BM_BaselineFullScan(benchmark::State& state) {
  auto started = Clock::now();
  // NOT INDEXED: the table itself, so the yardstick is the same whatever
  // indexes exist.
  for (auto _ : state) {
    QueryOrDie(state, "SELECT SUM(rx_bytes), SUM(tx_bytes) FROM traffic_sample NOT INDEXED", {});
  }
  g_scan_seconds = std::chrono::duration<double>(Clock::now() - started).count() /
                   static_cast<double>(state.iterations());
}

void BM_Summary(benchmark::State& state) {
  service::DashboardSummaryVo summary;
  Timed(state, [&](benchmark::State&) {
    summary = service::DashboardSummary();
    benchmark::DoNotOptimize(summary);
  });
  CheckSummary(summary);
}

void BM_Timeseries(benchmark::State& state, const char* range, size_t points, int64_t range_ms) {
  Result<service::DashboardTimeseriesVo> series;
  Timed(state, [&](benchmark::State&) {
    series = service::DashboardTimeseries(range);
    benchmark::DoNotOptimize(series);
  });
  if (!bench::Check(series.has_value(), fmt::format("series {}: failed", range))) return;
  bench::CheckEqual(series->traffic.size(), points, fmt::format("series {}: points", range));
  CheckSeries(*series, range_ms);
}

void BM_TopPeers(benchmark::State& state) {
  Result<std::vector<service::DashboardTopPeerVo>> top;
  Timed(state, [&](benchmark::State&) {
    top = service::DashboardTopPeers("24h", 10);
    benchmark::DoNotOptimize(top);
  });
  if (bench::Check(top.has_value(), "top peers: failed")) CheckTopPeers(*top);
}

// The plain forms: every row bucketed and grouped directly, and the join
// made before grouping.
void BM_ShapePlainSeries24h(benchmark::State& state) {
  const int64_t from = kNow - 24 * 3600 * 1000LL;
  const int64_t base = from - from % 300'000;
  Timed(state, [&](benchmark::State& s) {
    QueryOrDie(s,
               "SELECT ?1 + ((sampled_at - ?1) / ?2) * ?2 AS bucket, SUM(rx_bytes), SUM(tx_bytes) "
               "FROM traffic_sample WHERE sampled_at >= ?3 AND sampled_at <= ?4 "
               "GROUP BY bucket ORDER BY bucket",
               {base, int64_t{300'000}, from, kNow});
  });
}

void BM_ShapeJoinThenGroupTop24h(benchmark::State& state) {
  const int64_t from = kNow - 24 * 3600 * 1000LL;
  Timed(state, [&](benchmark::State& s) {
    QueryOrDie(s,
               "SELECT p.id, p.name, p.remark, SUM(t.rx_bytes), SUM(t.tx_bytes), "
               "SUM(t.rx_bytes + t.tx_bytes) AS total FROM traffic_sample t "
               "JOIN peer p ON p.id = t.peer_id WHERE t.sampled_at >= ?1 AND t.sampled_at <= ?2 "
               "GROUP BY p.id, p.name, p.remark ORDER BY total DESC LIMIT 10",
               {from, kNow});
  });
}

void Register() {
  auto ms = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime(); };
  ms(benchmark::RegisterBenchmark("Baseline/FullScan", BM_BaselineFullScan));
  ms(benchmark::RegisterBenchmark("Summary", BM_Summary));
  constexpr int64_t kHourMs = 3'600'000;
  ms(benchmark::RegisterBenchmark("Timeseries/24h", BM_Timeseries, "24h", size_t{289}, 24 * kHourMs));
  ms(benchmark::RegisterBenchmark("Timeseries/7d", BM_Timeseries, "7d", size_t{169}, 7 * 24 * kHourMs));
  ms(benchmark::RegisterBenchmark("Timeseries/1h", BM_Timeseries, "1h", size_t{61}, kHourMs));
  ms(benchmark::RegisterBenchmark("TopPeers/24h", BM_TopPeers));
  ms(benchmark::RegisterBenchmark("Shape/PlainGroupBySeries24h", BM_ShapePlainSeries24h));
  ms(benchmark::RegisterBenchmark("Shape/JoinThenGroupTop24h", BM_ShapeJoinThenGroupTop24h));
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  std::string kept_db;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--peers") == 0 && i + 1 < argc) {
      kelto::g_peers = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) {
      kept_db = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());

  std::string temp_dir;
  if (kept_db.empty()) {
    temp_dir = (std::filesystem::temp_directory_path() / "kelto-dashboard-bench-XXXXXX").string();
    if (mkdtemp(temp_dir.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    kelto::Load(temp_dir + "/kelto-admin.db");
  } else if (std::filesystem::exists(kept_db)) {
    kelto::Check(kelto::InitSqliteDBAt(kept_db), "open");
    kelto::Check(kelto::runMigrations(), "migrations");
    std::fprintf(stderr, "reusing %s\n", kept_db.c_str());
  } else {
    kelto::Load(kept_db);
  }
  kelto::InstallClockAndSnapshot();
  kelto::Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)kelto::CloseSqliteDB();
  if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir);
  return kelto::bench::CheckedExit();
}
