// One accounting collection of N users with traffic (default 10,000), three
// ways over the same fresh database in the same run:
//   * cycle:      the service's write phase (one transaction, one savepoint
//                 per user: peer lookup, sample, counter addition, hourly row);
//   * autocommit: the same record operations, each its own statement and
//                 commit (same pragmas);
//   * bare batch: the same four statements per user in one transaction on a
//                 raw connection, no savepoints, no service code.
// Each round builds a fresh database per variant, in rotating order, and
// times the writes only. Then one whole collection through the stand-in
// (clearing read of N users over HTTP, then the writes).
//
// After every write, the database is checked against the traffic handed
// over: each user's bytes in the peers' counters, the samples and the hourly
// rows exactly once (a wrong result fails the run, exit status 1).
//
// Usage: accounting_bench [--users N] [--rounds R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "check.h"
#include "service/accounting/accounting.h"
#include "sim.h"
#include "store/column_values.h"
#include "store/config_store.h"
#include "store/database.h"
#include "store/migrations.h"
#include "store/peer_store.h"
#include "store/traffic_store.h"
#include "util/log.h"
#include "util/strings.h"

namespace kelto {
namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  int users = 10'000;
  int rounds = 5;
};

void Check(const Status& status, const char* what) {
  if (!status) {
    std::fprintf(stderr, "%s: %s\n", what, status.error().message().c_str());
    std::exit(1);
  }
}

std::string AuthId(int i) { return fmt::format("bench-auth-{:06d}", i); }

// A fresh database file with `users` peers; the previous one is closed.
void FreshDatabase(const std::string& dir, int users) {
  (void)CloseSqliteDB();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Check(InitSqliteDBAt(dir + "/bench.db"), "open");
  Check(runMigrations(), "migrate");
  Check(WithPeerTx([&](PeerTx& tx) -> Status {
          for (int i = 0; i < users; ++i) {
            Peer peer;
            peer.Name = fmt::format("peer{:06d}", i);
            peer.AuthId = AuthId(i);
            peer.SecretDigest = fmt::format("{:064d}", i);
            peer.SecretEncrypted = "v1:x";
            peer.QuotaBytes = -1;
            TRY(tx.SavePeer(peer));
          }
          return Ok();
        }),
        "seed");
}

Hysteria2TrafficMap Traffic(int users) {
  Hysteria2TrafficMap traffic;
  for (int i = 0; i < users; ++i) traffic[AuthId(i)] = {.tx = 1000 + i, .rx = 5000 + i};
  return traffic;
}

Status Autocommit(const Hysteria2TrafficMap& traffic, int64_t now) {
  int64_t hour = now - now % 3'600'000;
  for (const auto& [auth_id, bytes] : traffic) {
    Peer peer = TRY(SharedPeerTx().GetPeer("auth_id = ?", {auth_id}));
    TrafficSample sample;
    sample.PeerId = peer.Id;
    sample.AuthId = auth_id;
    sample.RxBytes = bytes.rx;
    sample.TxBytes = bytes.tx;
    sample.SampledAt = now;
    TRY(SaveTrafficSample(sample));
    ColumnValues add = {{"download_bytes", ColumnValue::Expr("download_bytes + ?", {bytes.rx})},
                        {"upload_bytes", ColumnValue::Expr("upload_bytes + ?", {bytes.tx})}};
    TRY(SharedPeerTx().UpdatePeer({*peer.Id}, add));
    TRY(UpsertTrafficAggregateHourly(*peer.Id, hour, bytes.rx, bytes.tx));
  }
  return Ok();
}

// The four statements of one user, on a raw connection.
Status BareEntry(Connection& conn, const std::string& auth_id, const Hysteria2UserTraffic& bytes,
                 int64_t now, int64_t hour, const std::string& stamp) {
  std::optional<int64_t> id =
      TRY(conn.QueryInt64("SELECT id FROM peer WHERE (auth_id = ?) ORDER BY id LIMIT 1", {auth_id}));
  if (!id) return Fail("no peer");
  TRY(conn.Exec("INSERT INTO traffic_sample(peer_id, auth_id, rx_bytes, tx_bytes, sampled_at) "
                "VALUES(?, ?, ?, ?, ?)",
                {*id, auth_id, bytes.rx, bytes.tx, now}));
  TRY(conn.Exec("UPDATE peer SET download_bytes = download_bytes + ?, upload_bytes = "
                "upload_bytes + ?, update_time = ? WHERE id IN (?)",
                {bytes.rx, bytes.tx, stamp, *id}));
  TRY(conn.Exec("INSERT INTO traffic_aggregate_hourly(peer_id, hour_start, rx_bytes, tx_bytes) "
                "VALUES(?, ?, ?, ?) ON CONFLICT(peer_id, hour_start) DO UPDATE SET "
                "rx_bytes = rx_bytes + excluded.rx_bytes, tx_bytes = tx_bytes + excluded.tx_bytes",
                {*id, hour, bytes.rx, bytes.tx}));
  return Ok();
}

Status BareBatch(const Hysteria2TrafficMap& traffic, int64_t now) {
  int64_t hour = now - now % 3'600'000;
  std::string stamp = LocalTimestamp();
  return CurrentDatabase()->WithWriteTx([&](Connection& conn) -> Status {
    for (const auto& [auth_id, bytes] : traffic) TRY(BareEntry(conn, auth_id, bytes, now, hour, stamp));
    return Ok();
  });
}

// The same with a savepoint around each user: what the savepoints cost alone.
Status BareBatchWithSavepoints(const Hysteria2TrafficMap& traffic, int64_t now) {
  int64_t hour = now - now % 3'600'000;
  std::string stamp = LocalTimestamp();
  return CurrentDatabase()->WithWriteTx([&](Connection& conn) -> Status {
    for (const auto& [auth_id, bytes] : traffic) {
      TRY(conn.WithWriteTx([&](Connection& tx) { return BareEntry(tx, auth_id, bytes, now, hour, stamp); }));
    }
    return Ok();
  });
}

// The traffic of `traffic` is in the database exactly once: in the peers'
// counters, in one sample per user and in the hourly rows.
void CheckWritten(const Hysteria2TrafficMap& traffic, const std::string& what) {
  int64_t rx = 0;
  int64_t tx = 0;
  for (const auto& [auth_id, bytes] : traffic) {
    rx += bytes.rx;
    tx += bytes.tx;
  }
  auto sum = [&](const char* sql) {
    std::optional<int64_t> value;
    Check(CurrentDatabase()->WithConnection([&](Connection& conn) -> Status {
            value = TRY(conn.QueryInt64(sql, {}));
            return Ok();
          }),
          sql);
    return value.value_or(-1);
  };
  const int64_t users = static_cast<int64_t>(traffic.size());
  bench::CheckEqual(sum("SELECT COALESCE(SUM(download_bytes), 0) FROM peer"), rx, what + ": download counters");
  bench::CheckEqual(sum("SELECT COALESCE(SUM(upload_bytes), 0) FROM peer"), tx, what + ": upload counters");
  bench::CheckEqual(sum("SELECT COUNT(*) FROM traffic_sample"), users, what + ": samples");
  bench::CheckEqual(sum("SELECT COUNT(DISTINCT auth_id) FROM traffic_sample"), users, what + ": users sampled");
  bench::CheckEqual(sum("SELECT COALESCE(SUM(rx_bytes), 0) FROM traffic_sample"), rx, what + ": sampled rx");
  bench::CheckEqual(sum("SELECT COALESCE(SUM(tx_bytes), 0) FROM traffic_sample"), tx, what + ": sampled tx");
  bench::CheckEqual(sum("SELECT COALESCE(SUM(rx_bytes), 0) FROM traffic_aggregate_hourly"), rx,
                    what + ": hourly rx");
  bench::CheckEqual(sum("SELECT COALESCE(SUM(tx_bytes), 0) FROM traffic_aggregate_hourly"), tx,
                    what + ": hourly tx");
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int Run(const Args& args) {
  std::string dir = (std::filesystem::temp_directory_path() / "kelto-accounting-bench").string();
  InitLogAt(dir + "-log/app.log");
  Hysteria2TrafficMap traffic = Traffic(args.users);

  struct Variant {
    const char* name;
    std::function<Status(const Hysteria2TrafficMap&, int64_t)> write;
    std::vector<double> ms;
  };
  std::vector<Variant> variants = {
      {"cycle (one transaction, savepoints)", writeAccountTraffic, {}},
      {"autocommit statements", Autocommit, {}},
      {"bare SQL batch (one transaction)", BareBatch, {}},
      {"bare SQL batch + savepoint per user", BareBatchWithSavepoints, {}},
  };
  for (int round = 0; round < args.rounds; ++round) {
    for (size_t k = 0; k < variants.size(); ++k) {
      Variant& v = variants[(k + static_cast<size_t>(round)) % variants.size()];
      FreshDatabase(dir, args.users);
      auto start = Clock::now();
      Check(v.write(traffic, NowUnixMillis()), v.name);
      v.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      CheckWritten(traffic, v.name);
    }
  }
  std::printf("accounting write phase, %d users with traffic, %d rounds (median / min ms):\n",
              args.users, args.rounds);
  for (const Variant& v : variants) {
    std::printf("  %-42s %9.1f / %9.1f\n", v.name, Median(v.ms),
                *std::min_element(v.ms.begin(), v.ms.end()));
  }
  double cycle = Median(variants[0].ms);
  std::printf("  autocommit / cycle: %.1fx   cycle / bare batch: %.2fx\n",
              Median(variants[1].ms) / cycle, cycle / Median(variants[2].ms));

  // One whole collection through the stand-in: the clearing read, then the
  // writes.
  FreshDatabase(dir, args.users);
  sim::Options options;
  options.secret = "bench-stats-secret";
  sim::Sim stand_in(options);
  Check(stand_in.Start(), "stand-in");
  for (const auto& [auth_id, bytes] : traffic) stand_in.AddTraffic(auth_id, bytes.tx, bytes.rx);
  auto start = Clock::now();
  Check(saveAccountTraffic(stand_in.stats_port(), options.secret), "collection");
  double whole = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  CheckWritten(traffic, "whole collection");
  std::printf("whole collection through the stand-in (read %d users, write): %.1f ms\n", args.users,
              whole);
  (void)CloseSqliteDB();
  ShutdownLog();
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(dir + "-log");
  return bench::CheckedExit();
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  kelto::Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--users") args.users = std::atoi(argv[i + 1]);
    if (name == "--rounds") args.rounds = std::atoi(argv[i + 1]);
  }
  return kelto::Run(args);
}
