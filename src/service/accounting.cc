/*
 * Collects the per-user traffic deltas that Hysteria2 clears as it reports them, adds them to the
 * database, then checks every online session against the peer table and disconnects those that
 * fail. CronHandleAccount only try-locks, so cycles never overlap. It resolves the API port and
 * secret, then runs saveAccountTraffic and enforcePeerAccess, logging each failure and enforcing
 * even when collection failed. writeAccountTraffic runs all users in one write transaction and
 * gives each user a nested WithWriteTx scope through WriteEntry, so one user's failure is counted
 * as lost while the rest still commit.
 */
#include "service/accounting.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hysteria/server_config.h"
#include "service/hysteria2.h"
#include "service/hysteria2_auth.h"
#include "service/peer_access.h"
#include "store/column_values.h"
#include "store/database.h"
#include "store/peer_store.h"
#include "store/store_errors.h"
#include "store/traffic_store.h"
#include "util/cleanup.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace kelto {
namespace {

// Floors the sample time to its hour for the hourly aggregate, e.g. 7'250'000 → 7'250'000 - 50'000
// = 7'200'000.
constexpr int64_t kHourMillis = 3'600'000;
// Caps how many auth ids go into one IN (...) lookup, so 250 online ids take three queries of 100,
// 100 and 50.
constexpr size_t kPeerBatch = 100;

// Keeps two cycles from overlapping; only ever tried, never waited for.
Mutex g_accounting_mu;

// Why one user's traffic did not land; logged by the caller.
struct EntryFailure {
  LogLevel level;
  std::string message;
  std::vector<LogField> fields;
};

// The writes of one user inside its savepoint. On failure the savepoint is
// rolled back and `failure` says what to log.
Status WriteEntry(Connection& conn, const std::string& auth_id, const Hysteria2UserTraffic& bytes,
                  int64_t sampled_at, int64_t hour_start, std::optional<EntryFailure>& failure) {
  // Runs inside the caller's open transaction, so returning an error from this lambda undoes only
  // this user's writes, and the outer loop goes on with the next user.
  return conn.WithWriteTx([&](Connection& tx) -> Status {
    const SqlValue args[] = {auth_id};
    // An unknown auth id fails before anything is written and is logged as a warning rather than
    // an error.
    Result<Peer> peer = GetPeerOn(tx, "auth_id = ?", args);
    if (!peer.has_value()) {
      failure = EntryFailure{LogLevel::kWarning, "cron: трафик получен для неизвестного пира и не записан",
                             {ErrorField(peer.error()), LogField{"authId", auth_id}}};
      return Fail(peer.error());
    }
    // A row with no id cannot be keyed by the sample, counter update or aggregate, so the user's
    // traffic is dropped with kSystemError.
    if (!peer->Id.has_value()) {
      failure = EntryFailure{LogLevel::kError, "cron: строка пира без идентификатора; трафик не записан",
                             {LogField{"authId", auth_id}}};
      return Fail(kSystemError);
    }
    int64_t peer_id = *peer->Id;

    TrafficSample sample;
    sample.PeerId = peer_id;
    // Falls back to the key Hysteria2 reported when the stored auth id is absent or empty.
    sample.AuthId = peer->AuthId.value_or("").empty() ? auth_id : *peer->AuthId;
    sample.RxBytes = bytes.rx;
    sample.TxBytes = bytes.tx;
    sample.SampledAt = sampled_at;
    if (Status saved = SaveTrafficSample(sample); !saved.has_value()) {
      failure = EntryFailure{LogLevel::kError, "cron: не удалось сохранить отсчёт трафика",
                             {ErrorField(saved.error()), LogField{"peerId", peer_id}}};
      return saved;
    }

    // Additions inside the statement: a reset or another addition running
    // beside this one is never overwritten.
    ColumnValues add = {
        {"download_bytes", ColumnValue::Expr("download_bytes + ?", {bytes.rx})},
        {"upload_bytes", ColumnValue::Expr("upload_bytes + ?", {bytes.tx})},
    };
    // The three writes are ordered sample, counters, aggregate; a failure at any step rolls back
    // the earlier ones of this user.
    if (Status updated = UpdatePeerOn(tx, {peer_id}, add); !updated.has_value()) {
      failure = EntryFailure{LogLevel::kError,
                             "cron: счётчики пира не обновлены; дельта Hysteria уже обнулена и потеряна",
                             {ErrorField(updated.error()), LogField{"peerId", peer_id}}};
      return updated;
    }

    if (Status aggregated = UpsertTrafficAggregateHourly(peer_id, hour_start, bytes.rx, bytes.tx);
        !aggregated.has_value()) {
      failure = EntryFailure{LogLevel::kError, "cron: часовой агрегат трафика не обновлён; дельта потеряна",
                             {ErrorField(aggregated.error()), LogField{"peerId", peer_id}}};
      return aggregated;
    }
    return Ok();
  });
}

}  // namespace

// The count travels in the TrafficLoss payload, so a caller can read it without parsing the
// message.
Error trafficLossError(int64_t lost) {
  return Error::WithPayload(TrafficLoss{lost},
                            fmt::format("дельт трафика не записано и потеряно безвозвратно: {}", lost));
}

// All samples of one call share `now` and the same hour bucket, whatever time the writes take.
Status writeAccountTraffic(const Hysteria2TrafficMap& traffic, int64_t now) {
  int64_t sampled_at = now;
  int64_t hour_start = sampled_at - sampled_at % kHourMillis;

  // Users whose rx and tx are both zero are skipped entirely; when none remain, the database is
  // never touched.
  int64_t with_traffic = 0;
  for (const auto& [auth_id, bytes] : traffic) {
    if (bytes.rx != 0 || bytes.tx != 0) ++with_traffic;
  }
  if (with_traffic == 0) return Ok();

  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) {
    LogWith(LogLevel::kError, "cron: база данных не открыта; трафик цикла не записан",
            {ErrorField(kSqliteNotInitialized)});
    // Without a database, every user with traffic counts as lost, since their deltas were already
    // cleared at Hysteria2.
    return trafficLossError(with_traffic);
  }

  int64_t lost = 0;
  Status committed = db->WithWriteTx([&](Connection& conn) -> Status {
    lost = 0;  // a retry of the whole transaction starts over
    for (const auto& [auth_id, bytes] : traffic) {
      if (bytes.rx == 0 && bytes.tx == 0) continue;
      std::optional<EntryFailure> failure;
      Status written = WriteEntry(conn, auth_id, bytes, sampled_at, hour_start, failure);
      if (written.has_value()) continue;
      // A failure that took the whole transaction with it (the database gave
      // up on it) ends the collection; every entry is lost then.
      if (conn.InTransaction() && sqlite3_get_autocommit(conn.raw())) return written;
      // Only this user's scope was undone: it counts as lost and its reason is logged. For
      // example, five users with one unknown auth id commit four and return trafficLossError(1).
      ++lost;
      if (failure.has_value()) {
        LogWith(failure->level, failure->message, std::move(failure->fields));
      }
    }
    return Ok();
  });
  if (!committed.has_value()) {
    // Nothing of this collection is in the database: the transaction was
    // rolled back (or never began). Its traffic is gone at Hysteria2.
    LogWith(LogLevel::kError, "cron: транзакция сбора трафика не зафиксирована; дельты цикла потеряны",
            {ErrorField(committed.error()), LogField{"entries", with_traffic}});
    // Reports every user with traffic, not `lost`, because no entry was committed.
    return trafficLossError(with_traffic);
  }
  if (lost > 0) return trafficLossError(lost);
  return Ok();
}

Status saveAccountTraffic(int64_t port, const std::string& secret) {
  // Read first, write afterwards: the transaction never waits on Hysteria2.
  Hysteria2TrafficMap traffic = TRY(NewHysteria2Api(port).ListUsers(/*clear=*/true, secret));
  // An empty report skips the write path and its database access.
  if (traffic.empty()) return Ok();
  return writeAccountTraffic(traffic, NowUnixMillis());
}

Status enforcePeerAccess(int64_t port, const std::string& secret) {
  Hysteria2OnlineMap online = TRY(NewHysteria2Api(port).OnlineUsers(secret));
  // The sweep runs before the empty check, so it also sees an empty online map.
  sweepDeviceAdmissions(online, NowUnixMillis());
  if (online.empty()) return Ok();

  // The map's keys come sorted in byte order.
  std::vector<std::string> auth_ids;
  for (const auto& [auth_id, devices] : online) {
    // Empty auth ids are neither looked up nor disconnected.
    if (!auth_id.empty()) auth_ids.push_back(auth_id);
  }

  std::map<std::string, Peer> by_auth_id;
  // Any failed batch query aborts enforcement through TRY, so nobody is disconnected in that
  // cycle.
  for (const std::vector<std::string>& batch : SplitArr(auth_ids, kPeerBatch)) {
    std::vector<SqlValue> args(batch.begin(), batch.end());
    std::vector<Peer> peers =
        TRY(ListPeer(fmt::format("auth_id IN ({})", Placeholders(batch.size())), std::move(args)));
    for (Peer& peer : peers) {
      // Peers without an auth id cannot be matched and are left out; emplace keeps the first peer
      // if two share an auth id.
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
    // online.at cannot throw here because every id in auth_ids was taken from online's keys.
    if (peerSessionNeedsReconcile(online.at(auth_id), now, found->second)) {
      disconnect.push_back(auth_id);
    }
  }
  // Called once with every id gathered, which may be an empty list.
  return disconnectAuthIDs(disconnect);
}

void CronHandleAccount() {
  if (!g_accounting_mu.TryLock()) return;  // the previous cycle still runs
  // Unlocks on every return path, the early ones after a port or secret failure included.
  Cleanup release([] { g_accounting_mu.Unlock(); });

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
  if (Status collected = saveAccountTraffic(*port, *secret); !collected.has_value()) {
    LogWith(LogLevel::kError, "cron: сбор трафика завершился с ошибкой", {ErrorField(collected.error())});
  }
  // Enforcement runs even when collection failed, since it does not depend on the traffic write.
  if (Status enforced = enforcePeerAccess(*port, *secret); !enforced.has_value()) {
    LogWith(LogLevel::kError, "cron: принудительное отключение завершилось с ошибкой",
            {ErrorField(enforced.error())});
  }
}

}  // namespace kelto
