#include "service/accounting/accounting.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hysteria/server_config.h"
#include "service/accounting/job_metrics.h"
#include "service/admission/hysteria2_auth.h"
#include "service/hysteria2/hysteria2.h"
#include "service/peers/peer_access.h"
#include "store/database.h"
#include "store/peer_store.h"
#include "store/store_errors.h"
#include "store/traffic_store.h"
#include "util/cleanup.h"
#include "util/fault_point.h"
#include "util/log.h"
#include "util/metrics.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace kelto {
namespace {

constexpr int64_t kHourMillis = 3'600'000;
constexpr size_t kPeerBatch = 100;
constexpr size_t kUsersPerRun = 64;

// Keeps two cycles from overlapping; only ever tried, never waited for.
Mutex g_accounting_mu;

// What the cycle counts for GET /metrics (util/metrics.h).
struct AccountingMetrics {
  metrics::Registry& registry = metrics::DefaultRegistry();
  metrics::Histogram& cycle_duration = registry.GetHistogram(
      "kelto_accounting_cycle_duration_seconds",
      "Time of one accounting cycle: traffic collection and enforcement.", metrics::kCycleBuckets);
  metrics::Counter& cycles_ok = Cycles("ok");
  metrics::Counter& cycles_failed = Cycles("failed");
  metrics::Counter& cycles_skipped = Cycles("overlapped");
  metrics::Counter& users_collected = registry.GetCounter(
      "kelto_accounting_users_collected_total",
      "Users with traffic in the counters read (and cleared) from Hysteria2.");
  metrics::Counter& rx_bytes = Bytes("rx");
  metrics::Counter& tx_bytes = Bytes("tx");
  metrics::Counter& users_lost = registry.GetCounter(
      "kelto_accounting_users_lost_total",
      "Users whose traffic, already cleared at Hysteria2, could not be written.");
  metrics::Gauge& last_success = registry.GetGauge(
      "kelto_accounting_last_success_timestamp_seconds",
      "When the last accounting cycle without any error ended, in seconds since the Unix "
      "epoch; 0 before the first.");

  metrics::Counter& Cycles(std::string result) {
    return registry.GetCounter(
        "kelto_accounting_cycles_total",
        "Accounting cycles by outcome; overlapped: the previous cycle was still running.",
        {{"result", std::move(result)}});
  }
  metrics::Counter& Bytes(std::string direction) {
    return registry.GetCounter(
        "kelto_accounting_bytes_total",
        "Traffic bytes added to the peers' counters (rx: download, tx: upload).",
        {{"direction", std::move(direction)}});
  }
};

AccountingMetrics& accountingMetrics() {
  static AccountingMetrics* accounting_metrics = new AccountingMetrics;
  return *accounting_metrics;
}
[[maybe_unused]] const bool g_accounting_metrics_registered = (accountingMetrics(), true);

// Bytes of the users whose writes landed.
struct LandedBytes {
  int64_t rx = 0;
  int64_t tx = 0;
  void Add(const Hysteria2UserTraffic& bytes) {
    rx += bytes.rx;
    tx += bytes.tx;
  }
};

// Why one user's traffic did not land; logged by the caller.
struct EntryFailure {
  LogLevel level;
  std::string message;
  std::vector<LogField> fields;
};

// How a user's entry went. A skipped entry wrote nothing (no peer); a
// failed one may have written part of its rows, which its caller's
// savepoint must take back.
enum class EntryOutcome { kWritten, kSkipped, kFailed };

// The writes of one user, inside a savepoint its caller holds. `failure`
// says what to log when the outcome is not kWritten.
EntryOutcome WriteEntry(Connection& tx, const std::string& auth_id,
                        const Hysteria2UserTraffic& bytes, int64_t sampled_at, int64_t hour_start,
                        std::optional<EntryFailure>& failure) {
  Result<Peer> peer = GetPeerIdentityOn(tx, auth_id);
  if (!peer.has_value()) {
    failure = EntryFailure{LogLevel::kWarning, "cron: трафик получен для неизвестного пира и не записан",
                           {ErrorField(peer.error()), LogField{"authId", auth_id}}};
    return EntryOutcome::kSkipped;
  }
  if (!peer->Id.has_value()) {
    failure = EntryFailure{LogLevel::kError, "cron: строка пира без идентификатора; трафик не записан",
                           {LogField{"authId", auth_id}}};
    return EntryOutcome::kSkipped;
  }
  int64_t peer_id = *peer->Id;

  TrafficSample sample;
  sample.PeerId = peer_id;
  sample.AuthId = peer->AuthId.value_or("").empty() ? auth_id : *peer->AuthId;
  sample.RxBytes = bytes.rx;
  sample.TxBytes = bytes.tx;
  sample.SampledAt = sampled_at;
  if (Status saved = SaveTrafficSampleOn(tx, sample); !saved.has_value()) {
    failure = EntryFailure{LogLevel::kError, "cron: не удалось сохранить отсчёт трафика",
                           {ErrorField(saved.error()), LogField{"peerId", peer_id}}};
    return EntryOutcome::kFailed;
  }

  // Additions inside the statement: a reset or another addition running
  // beside this one is never overwritten.
  if (Status updated = AddPeerTrafficOn(tx, peer_id, bytes.rx, bytes.tx); !updated.has_value()) {
    failure = EntryFailure{LogLevel::kError,
                           "cron: счётчики пира не обновлены; дельта Hysteria уже обнулена и потеряна",
                           {ErrorField(updated.error()), LogField{"peerId", peer_id}}};
    return EntryOutcome::kFailed;
  }

  if (Status aggregated = UpsertTrafficAggregateHourlyOn(tx, peer_id, hour_start, bytes.rx, bytes.tx);
      !aggregated.has_value()) {
    failure = EntryFailure{LogLevel::kError, "cron: часовой агрегат трафика не обновлён; дельта потеряна",
                           {ErrorField(aggregated.error()), LogField{"peerId", peer_id}}};
    return EntryOutcome::kFailed;
  }
  FaultPoint("accounting.user_written");
  return EntryOutcome::kWritten;
}

// One user with traffic, as read from Hysteria2.
using TrafficEntry = std::pair<const std::string, Hysteria2UserTraffic>;

// Writes a run of users under one savepoint. When one user's writes fail,
// the whole run is taken back and written again one user per savepoint, so
// that only that user's rows are undone. Adds the users whose traffic did not
// land to `lost` and logs why.
Status WriteRun(Connection& conn, const std::vector<const TrafficEntry*>& run, int64_t sampled_at,
                int64_t hour_start, int64_t& lost, LandedBytes& landed) {
  std::vector<EntryFailure> skipped;
  bool write_failed = false;
  LandedBytes run_landed;
  Status grouped = conn.WithWriteTx([&](Connection& tx) -> Status {
    for (const TrafficEntry* entry : run) {
      std::optional<EntryFailure> failure;
      EntryOutcome outcome =
          WriteEntry(tx, entry->first, entry->second, sampled_at, hour_start, failure);
      if (outcome == EntryOutcome::kWritten) run_landed.Add(entry->second);
      if (outcome == EntryOutcome::kSkipped) skipped.push_back(std::move(*failure));
      if (outcome == EntryOutcome::kFailed) {
        write_failed = true;
        return Fail(kSystemError);
      }
    }
    return Ok();
  });
  if (grouped.has_value()) {
    landed.rx += run_landed.rx;
    landed.tx += run_landed.tx;
    lost += static_cast<int64_t>(skipped.size());
    for (EntryFailure& failure : skipped) {
      LogWith(failure.level, failure.message, std::move(failure.fields));
    }
    return Ok();
  }
  // The savepoint itself failed, or the database gave up the whole
  // transaction: nothing of the collection can land.
  if (!write_failed || sqlite3_get_autocommit(conn.raw())) return grouped;

  for (const TrafficEntry* entry : run) {
    std::optional<EntryFailure> failure;
    EntryOutcome outcome = EntryOutcome::kWritten;
    Status alone = conn.WithWriteTx([&](Connection& tx) -> Status {
      outcome = WriteEntry(tx, entry->first, entry->second, sampled_at, hour_start, failure);
      return outcome == EntryOutcome::kFailed ? Fail(kSystemError) : Ok();
    });
    if (outcome == EntryOutcome::kWritten && alone.has_value()) {
      landed.Add(entry->second);
      continue;
    }
    // A failure that took the whole transaction with it ends the collection.
    if (sqlite3_get_autocommit(conn.raw())) return Fail(kSystemError);
    ++lost;
    if (failure.has_value()) LogWith(failure->level, failure->message, std::move(failure->fields));
  }
  return Ok();
}

}  // namespace

Error trafficLossError(int64_t lost) {
  return Error::WithPayload(TrafficLoss{lost},
                            fmt::format("дельт трафика не записано и потеряно безвозвратно: {}", lost));
}

Status writeAccountTraffic(const Hysteria2TrafficMap& traffic, int64_t now) {
  int64_t sampled_at = now;
  int64_t hour_start = sampled_at - sampled_at % kHourMillis;

  // Users with traffic, in runs under one savepoint each: a savepoint costs
  // about as much as the user's own writes, and failures are rare.
  std::vector<std::vector<const TrafficEntry*>> runs(1);
  int64_t with_traffic = 0;
  for (const TrafficEntry& entry : traffic) {
    if (entry.second.rx == 0 && entry.second.tx == 0) continue;
    if (runs.back().size() == kUsersPerRun) runs.emplace_back();
    runs.back().push_back(&entry);
    ++with_traffic;
  }
  if (with_traffic == 0) return Ok();
  AccountingMetrics& counted = accountingMetrics();
  counted.users_collected.Inc(static_cast<uint64_t>(with_traffic));

  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) {
    LogWith(LogLevel::kError, "cron: база данных не открыта; трафик цикла не записан",
            {ErrorField(kSqliteNotInitialized)});
    counted.users_lost.Inc(static_cast<uint64_t>(with_traffic));
    return trafficLossError(with_traffic);
  }

  int64_t lost = 0;
  LandedBytes landed;
  Status committed = db->WithWriteTx([&](Connection& conn) -> Status {
    lost = 0;
    landed = LandedBytes();
    for (const std::vector<const TrafficEntry*>& run : runs) {
      TRY(WriteRun(conn, run, sampled_at, hour_start, lost, landed));
    }
    FaultPoint("accounting.before_commit");
    return Ok();
  });
  if (!committed.has_value()) {
    // Nothing of this collection is in the database: the transaction was
    // rolled back (or never began). Its traffic is gone at Hysteria2.
    LogWith(LogLevel::kError, "cron: транзакция сбора трафика не зафиксирована; дельты цикла потеряны",
            {ErrorField(committed.error()), LogField{"entries", with_traffic}});
    counted.users_lost.Inc(static_cast<uint64_t>(with_traffic));
    return trafficLossError(with_traffic);
  }
  counted.rx_bytes.Inc(static_cast<uint64_t>(landed.rx));
  counted.tx_bytes.Inc(static_cast<uint64_t>(landed.tx));
  counted.users_lost.Inc(static_cast<uint64_t>(lost));
  FaultPoint("accounting.after_commit");
  if (lost > 0) return trafficLossError(lost);
  return Ok();
}

Status saveAccountTraffic(int64_t port, const std::string& secret) {
  // Read first, write afterwards: the transaction never waits on Hysteria2.
  Hysteria2TrafficMap traffic = TRY(NewHysteria2Api(port).ListUsers(/*clear=*/true, secret));
  if (traffic.empty()) return Ok();
  return writeAccountTraffic(traffic, NowUnixMillis());
}

Status enforcePeerAccess(int64_t port, const std::string& secret) {
  Hysteria2OnlineMap online = TRY(NewHysteria2Api(port).OnlineUsers(secret));
  sweepDeviceAdmissions(online, NowUnixMillis());
  if (online.empty()) return Ok();

  // The map's keys come sorted in byte order.
  std::vector<std::string> auth_ids;
  for (const auto& [auth_id, devices] : online) {
    if (!auth_id.empty()) auth_ids.emplace_back(auth_id);
  }

  std::map<std::string, Peer> by_auth_id;
  for (const std::vector<std::string>& batch : SplitArr(auth_ids, kPeerBatch)) {
    std::vector<Peer> peers = TRY(ListPeersByAuthIds(batch));
    for (Peer& peer : peers) {
      if (peer.AuthId.has_value() && !peer.AuthId->empty()) {
        std::string key = *peer.AuthId;
        by_auth_id.emplace(std::move(key), std::move(peer));
      }
    }
  }

  int64_t now = NowUnixMillis();
  std::vector<std::string> disconnect;
  for (const std::string& auth_id : auth_ids) {
    auto found = by_auth_id.find(auth_id);
    if (found == by_auth_id.end()) {
      LogWith(LogLevel::kWarning, "cron: живая сессия без пира в базе; сессия завершается",
              {LogField{"authId", auth_id}});
      disconnect.push_back(auth_id);
      continue;
    }
    if (peerSessionNeedsReconcile(online.at(auth_id), now, found->second)) {
      disconnect.push_back(auth_id);
    }
  }
  return disconnectAuthIDs(disconnect);
}

void CronHandleAccount() {
  AccountingMetrics& counted = accountingMetrics();
  if (!g_accounting_mu.TryLock()) {  // the previous cycle still runs
    counted.cycles_skipped.Inc();
    return;
  }
  MutexLock lock(&g_accounting_mu, kAdoptLock);
  const auto started = std::chrono::steady_clock::now();
  bool ok = false;
  Cleanup count([&] {
    counted.cycle_duration.ObserveSince(started);
    (ok ? counted.cycles_ok : counted.cycles_failed).Inc();
    if (ok) counted.last_success.Set(NowUnixMillis() / 1000);
    RecordJobRun(BackgroundJob::kAccounting, ok);
  });

  Result<int64_t> port = GetHysteria2ApiPort();
  if (!port.has_value()) {
    LogWith(LogLevel::kError, "cron: не удалось определить порт Traffic Stats API; цикл учёта пропущен",
            {ErrorField(port.error())});
    return;
  }
  Result<std::string> secret = hysteria2TrafficSecret();
  if (!secret.has_value()) {
    LogWith(LogLevel::kError, "cron: секрет Traffic Stats API недоступен; цикл учёта пропущен",
            {ErrorField(secret.error())});
    return;
  }
  ok = true;
  if (Status collected = saveAccountTraffic(*port, *secret); !collected.has_value()) {
    LogWith(LogLevel::kError, "cron: сбор трафика завершился с ошибкой", {ErrorField(collected.error())});
    ok = false;
  }
  if (Status enforced = enforcePeerAccess(*port, *secret); !enforced.has_value()) {
    LogWith(LogLevel::kError, "cron: принудительное отключение завершилось с ошибкой",
            {ErrorField(enforced.error())});
    ok = false;
  }
}

}  // namespace kelto
