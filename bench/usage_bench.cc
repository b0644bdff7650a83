// One peer's usage chart over 35 days of hourly rows for 1,000 peers.
//
// A fresh database in a temporary folder is loaded once, in one transaction:
// 1,000 peers' hourly rows for the 35 days before "now" (840,000 rows, what
// the retention keeps) and the samples of the hour under way, one per peer
// per 30 s. Then GetPeerUsage for one peer, over 30 days, 7 days and 24 hours,
// in the time zone Europe/Berlin. Each benchmark reports p50_ms, p99_ms and
// max_ms of its iterations, and checks its last answer against plain SQL sums
// over the same rows (a wrong result fails the run, exit status 1).
//
// Usage: usage_bench [--peers N] [google benchmark flags]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "bulk_insert.h"
#include "check.h"
#include "service/accounting/peer_usage.h"
#include "store/database.h"
#include "store/migrations.h"

namespace kelto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kNow = 1'781'000'123'456;  // a quarter past an hour
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDays = 35;
constexpr int64_t kCycleMs = 30'000;
constexpr int64_t kPeer = 500;

int g_peers = 1000;

void Check(const Status& status, const char* what) { bench::CheckSetUp(status, what); }

void Load(const std::string& path) {
  Check(InitSqliteDBAt(path), "open");
  Check(runMigrations(), "migrations");
  std::shared_ptr<Database> db = CurrentDatabase();
  const int64_t hours = kDays * 24;
  const int64_t current_hour = kNow - kNow % kHourMs;
  const int64_t first_hour = current_hour - hours * kHourMs;
  const int64_t cycles = (kNow - current_hour) / kCycleMs + 1;
  auto started = Clock::now();
  Check(db->WithWriteTx([&](Connection& conn) -> Status {
          // Hour by hour, every peer in each: the order accounting writes them in.
          TRY(bench::InsertRows(conn,
                     "INSERT INTO traffic_aggregate_hourly(peer_id, hour_start, rx_bytes, tx_bytes) "
                     "VALUES(?, ?, ?, ?)",
                     (hours + 1) * g_peers, [&](sqlite3_stmt* stmt, int64_t i) {
                       const int64_t hour = first_hour + (i / g_peers) * kHourMs;
                       const int64_t peer = i % g_peers + 1;
                       sqlite3_bind_int64(stmt, 1, peer);
                       sqlite3_bind_int64(stmt, 2, hour);
                       sqlite3_bind_int64(stmt, 3, 1000 + (peer * 7919 + hour / kHourMs) % 50000);
                       sqlite3_bind_int64(stmt, 4, 100 + (peer * 31 + hour / kHourMs) % 5000);
                     }));
          return bench::InsertRows(conn,
                        "INSERT INTO traffic_sample(peer_id, auth_id, rx_bytes, tx_bytes, sampled_at) "
                        "VALUES(?, 'auth', ?, ?, ?)",
                        cycles * g_peers, [&](sqlite3_stmt* stmt, int64_t i) {
                          const int64_t at = current_hour + (i / g_peers) * kCycleMs;
                          const int64_t peer = i % g_peers + 1;
                          sqlite3_bind_int64(stmt, 1, peer);
                          sqlite3_bind_int64(stmt, 2, 10 + peer % 97);
                          sqlite3_bind_int64(stmt, 3, 1 + peer % 13);
                          sqlite3_bind_int64(stmt, 4, at);
                        });
        }),
        "load");
  std::printf("loaded %d peers x %lld hourly rows and %lld samples each in %.1f s\n", g_peers,
              static_cast<long long>(hours + 1), static_cast<long long>(cycles),
              std::chrono::duration<double>(Clock::now() - started).count());
}

// The same total by plain SQL: hourly rows of complete hours in range, the
// samples of the hour under way.
int64_t SqlDownload(int64_t from_ms) {
  const int64_t current_hour = kNow - kNow % kHourMs;
  std::shared_ptr<Database> db = CurrentDatabase();
  auto sum = [&](const char* sql, int64_t a, int64_t b) {
    Result<std::optional<int64_t>> total = db->WithConnection([&](Connection& conn) {
      return conn.QueryInt64(sql, {kPeer, a, b});
    });
    Check(total.has_value() ? Ok() : Fail(total.error()), "sum");
    return total->value_or(0);
  };
  return sum("SELECT SUM(rx_bytes) FROM traffic_aggregate_hourly WHERE peer_id = ? AND "
             "hour_start >= ? AND hour_start < ?",
             from_ms, current_hour) +
         sum("SELECT SUM(rx_bytes) FROM traffic_sample WHERE peer_id = ? AND sampled_at >= ? AND "
             "sampled_at < ?",
             current_hour, kNow + 1);
}

void Usage(benchmark::State& state, service::UsageRange range) {
  const date::time_zone* zone = date::locate_zone("Europe/Berlin");
  std::vector<double> ms;
  Result<service::PeerUsage> usage = kSystemError;
  for (auto _ : state) {
    auto start = Clock::now();
    usage = service::GetPeerUsage(kPeer, range, kNow, zone);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!usage.has_value()) return bench::Wrong(state, usage.error().message());
    benchmark::DoNotOptimize(usage->download);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  const int64_t want = SqlDownload(service::UsageBucketBounds(range, kNow, zone).front());
  if (usage->download != want) {
    bench::Wrong(state, fmt::format("download {} against {} by SQL", usage->download, want));
  }
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--peers") == 0 && i + 1 < argc) {
      kelto::g_peers = std::atoi(argv[++i]);
      continue;
    }
    rest.push_back(argv[i]);
  }
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("kelto-usage-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  kelto::Load((dir / "kelto-admin.db").string());
  benchmark::RegisterBenchmark("usage/30d", kelto::Usage, kelto::service::UsageRange::k30d)
      ->Unit(benchmark::kMillisecond)->Iterations(300);
  benchmark::RegisterBenchmark("usage/7d", kelto::Usage, kelto::service::UsageRange::k7d)
      ->Unit(benchmark::kMillisecond)->Iterations(300);
  benchmark::RegisterBenchmark("usage/24h", kelto::Usage, kelto::service::UsageRange::k24h)
      ->Unit(benchmark::kMillisecond)->Iterations(300);
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)kelto::CloseSqliteDB();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return kelto::bench::CheckedExit();
}
