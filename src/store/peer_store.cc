/*
 * Reads and writes the peer table through one column description, PeerTable, which supplies the
 * select list, the row reader and the insert and update texts. The functions ending in On build
 * SQL from that description and run it on a connection the caller supplies. Two PeerTx
 * implementations send the named operations either to a connection taken from the process-wide
 * database for each call, or to the connection of the write transaction that WithPeerTx holds
 * open. Listing, paging and walking read full rows through the same reader. Driver errors are
 * wrapped by StorageFailure, and a missing database gives kSqliteNotInitialized.
 */
#include "store/peer_store.h"

#include <limits>
#include <memory>

#include <fmt/format.h>

#include "store/record_table.h"
#include "store/store_errors.h"
#include "util/strings.h"

namespace kelto {
namespace {

// Built once, on the first call, as a function-local static, and kept for the whole process. The
// order of the entries fixes select_list, and Read takes column i by index, so every full-row
// query depends on this order.
const RecordTable<Peer>& PeerTable() {
  using T = RecordTable<Peer>;
  static const T table("peer", {
                                   T::Of("id", &Peer::Id),
                                   T::Of("name", &Peer::Name),
                                   T::Of("remark", &Peer::Remark),
                                   T::Of("auth_id", &Peer::AuthId),
                                   T::Of("secret_digest", &Peer::SecretDigest),
                                   T::Of("secret_ciphertext", &Peer::SecretEncrypted),
                                   T::Of("quota_bytes", &Peer::QuotaBytes),
                                   T::Of("download_bytes", &Peer::DownloadBytes),
                                   T::Of("upload_bytes", &Peer::UploadBytes),
                                   T::Of("expires_at", &Peer::ExpiresAt),
                                   T::Of("max_devices", &Peer::MaxDevices),
                                   T::Of("disabled", &Peer::Disabled),
                                   T::Of("banned_until", &Peer::BannedUntil),
                                   T::Of("last_connection_at", &Peer::LastConnectionAt),
                                   T::Of("create_time", &Peer::CreateTime),
                                   T::Of("update_time", &Peer::UpdateTime),
                               });
  return table;
}

// Newest first; the id breaks ties between rows created in the same second,
// so that consecutive pages neither repeat nor skip a row.
constexpr const char* kNewestFirst = "ORDER BY create_time DESC, id DESC";

// The SQL must select table.select_list() in that order. If the query fails, the rows read so far
// are dropped and only the wrapped error is returned.
Result<std::vector<Peer>> QueryPeers(Connection& conn, const std::string& sql,
                                     std::span<const SqlValue> params) {
  const RecordTable<Peer>& table = PeerTable();
  std::vector<Peer> peers;
  Status queried = conn.Query(sql, params, [&](const Row& row) { peers.push_back(table.Read(row)); });
  if (!queried.has_value()) return StorageFailure(queried.error());
  return peers;
}

// size × (number − 1), saturated: a huge page number gives an empty page
// instead of an overflow.
int64_t PageOffset(int64_t page_num, int64_t page_size) {
  // For example, page 3 of size 10 skips 10 × 2 = 20 rows, and page 1 skips 0. PagePeer clamps
  // page_num to at least 1, so page_num − 1 can never be negative.
  int64_t offset = 0;
  if (__builtin_mul_overflow(page_size, page_num - 1, &offset)) {
    // An offset past any possible row count makes the query return an empty page.
    return std::numeric_limits<int64_t>::max();
  }
  return offset;
}

// Holds the connection that WithPeerTx lends for the length of its callback. The object must not
// be used after fn returns.
class ConnectionPeerTx final : public PeerTx {
 public:
  explicit ConnectionPeerTx(Connection& conn) : conn_(conn) {}

  Result<Peer> GetPeer(std::string_view condition, std::vector<SqlValue> args) override {
    return GetPeerOn(conn_, condition, args);
  }
  Result<int64_t> SavePeer(const Peer& peer) override { return SavePeerOn(conn_, peer); }
  // An empty map is passed straight through; UpdatePeerOn returns Ok for it without touching the
  // database.
  Status UpdatePeer(const std::vector<int64_t>& ids, ColumnValues& columns) override {
    return UpdatePeerOn(conn_, ids, columns);
  }

 private:
  Connection& conn_;
};

// Takes a connection of the process-wide database for each call.
class DatabasePeerTx final : public PeerTx {
 public:
  // Each call looks up the current database again and holds no connection between calls. A
  // database opened or replaced later is therefore picked up.
  Result<Peer> GetPeer(std::string_view condition, std::vector<SqlValue> args) override {
    std::shared_ptr<Database> db = CurrentDatabase();
    if (db == nullptr) return kSqliteNotInitialized;
    return db->WithConnection(
        [&](Connection& conn) { return GetPeerOn(conn, condition, args); });
  }
  Result<int64_t> SavePeer(const Peer& peer) override {
    std::shared_ptr<Database> db = CurrentDatabase();
    if (db == nullptr) return kSqliteNotInitialized;
    return db->WithConnection([&](Connection& conn) { return SavePeerOn(conn, peer); });
  }
  Status UpdatePeer(const std::vector<int64_t>& ids, ColumnValues& columns) override {
    // An empty map succeeds before the database is checked, so it returns Ok even when no database
    // is open.
    if (columns.empty()) return Ok();
    std::shared_ptr<Database> db = CurrentDatabase();
    if (db == nullptr) return Fail(kSqliteNotInitialized);
    return db->WithConnection([&](Connection& conn) { return UpdatePeerOn(conn, ids, columns); });
  }
};

// Takes the map by value so the braced lists of the named operations can bind to it. UpdatePeer
// then adds update_time to this temporary copy.
Status UpdateColumns(PeerTx& tx, const std::vector<int64_t>& ids, ColumnValues columns) {
  return tx.UpdatePeer(ids, columns);
}

}  // namespace

Result<Peer> PeerTx::GetPeerById(int64_t id) { return GetPeer("id = ?", {id}); }

Result<Peer> PeerTx::GetPeerByAuthId(std::string_view auth_id) {
  return GetPeer("auth_id = ?", {auth_id});
}

Result<Peer> PeerTx::GetPeerByName(std::string_view name) { return GetPeer("name = ?", {name}); }

Result<Peer> PeerTx::GetPeerBySecretDigest(std::string_view digest) {
  return GetPeer("secret_digest = ?", {digest});
}

Result<Peer> PeerTx::GetPeerByNameExcept(std::string_view name, int64_t exclude_id) {
  // An exclude_id of 0 falls back to the plain name lookup.
  if (exclude_id == 0) return GetPeerByName(name);
  return GetPeer("name = ? AND id != ?", {name, exclude_id});
}

Status PeerTx::UpdatePeerFields(int64_t id, const Peer& fields) {
  // PresentValues already leaves out the time stamps, and erasing id leaves only the writable
  // fields. A Peer whose only present field is its id yields an empty map, so nothing is written,
  // update_time included.
  ColumnValues columns = PeerTable().PresentValues(fields);
  columns.erase("id");
  return UpdatePeer({id}, columns);
}

Status PeerTx::SetPeerDisabled(const std::vector<int64_t>& ids, int64_t disabled) {
  return UpdateColumns(*this, ids, {{"disabled", disabled}});
}

Status PeerTx::ResetPeerTraffic(const std::vector<int64_t>& ids) {
  // Writes fixed zeros, while AddPeerTrafficOn adds to the stored values. Whichever of the two
  // statements runs last decides the final counters.
  return UpdateColumns(*this, ids, {{"download_bytes", int64_t{0}}, {"upload_bytes", int64_t{0}}});
}

Status PeerTx::BanPeerUntil(const std::vector<int64_t>& ids, int64_t banned_until_ms) {
  return UpdateColumns(*this, ids, {{"banned_until", banned_until_ms}});
}

// A single stateless instance, created on first use and shared by all threads.
PeerTx& SharedPeerTx() {
  static DatabasePeerTx shared;
  return shared;
}

Status WithPeerTx(const std::function<Status(PeerTx&)>& fn) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  return db->WithWriteTx([&](Connection& conn) -> Status {
    // The PeerTx lives on the stack only while fn runs. The Status fn returns decides whether
    // WithWriteTx commits or rolls back.
    ConnectionPeerTx tx(conn);
    return fn(tx);
  });
}

Result<Peer> GetPeerOn(Connection& conn, std::string_view condition,
                       std::span<const SqlValue> args) {
  const RecordTable<Peer>& table = PeerTable();
  // The condition is wrapped in parentheses so an OR inside it stays within the WHERE. ORDER BY id
  // LIMIT 1 picks the same row every time when several rows match.
  std::string sql = fmt::format("SELECT {} FROM peer WHERE ({}) ORDER BY id LIMIT 1",
                                table.select_list(), condition);
  std::optional<Peer> found;
  Status queried = conn.Query(sql, args, [&](const Row& row) { found = table.Read(row); });
  if (!queried.has_value()) return StorageFailure(queried.error());
  if (!found.has_value()) return kPeerNotFound;
  return *found;
}

Result<Peer> GetPeerIdentityOn(Connection& conn, std::string_view auth_id) {
  std::optional<Peer> found;
  // Selects only two columns and reads them by index instead of through table.Read. Every other
  // field of the Peer stays absent.
  Status queried = conn.Query("SELECT id, auth_id FROM peer WHERE auth_id = ? ORDER BY id LIMIT 1",
                              {auth_id}, [&](const Row& row) {
                                found.emplace();
                                found->Id = row.OptInt64(0);
                                found->AuthId = row.OptText(1);
                              });
  if (!queried.has_value()) return StorageFailure(queried.error());
  if (!found.has_value()) return kPeerNotFound;
  return *found;
}

Result<int64_t> SavePeerOn(Connection& conn, const Peer& peer) {
  const RecordTable<Peer>& table = PeerTable();
  // Insert leaves out absent fields and the time stamps. For example, Id 5 and Name "a" become
  // INSERT INTO peer(id, name) VALUES(?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name,
  // update_time = ?, with params [5, "a", now].
  SqlStatement insert = table.Insert(peer);
  if (peer.Id.has_value()) {
    // The row of that id takes the record's present fields; update_time is
    // stamped as on every update.
    std::vector<std::string> assignments;
    for (std::string_view column : table.PresentColumns(peer)) {
      // id is the conflict target, so it is not assigned again.
      if (column != "id") assignments.push_back(fmt::format("{0} = excluded.{0}", column));
    }
    assignments.push_back("update_time = ?");
    insert.sql += fmt::format(" ON CONFLICT(id) DO UPDATE SET {}", JoinStrings(assignments, ", "));
    // Appended after the insert's own params because its placeholder comes last in the text.
    insert.params.emplace_back(LocalTimestamp());
  }
  Result<Connection::ExecResult> written = conn.Exec(insert.sql, insert.params);
  if (!written.has_value()) return StorageFailure(written.error());
  // last_insert_rowid is not set when the upsert took its update branch.
  if (peer.Id.has_value()) return *peer.Id;
  return written->last_insert_id;
}

Status UpdatePeerOn(Connection& conn, const std::vector<int64_t>& ids, ColumnValues& columns) {
  // Checked here as well because UpdateByIds requires a non-empty map, and ConnectionPeerTx calls
  // this function directly.
  if (columns.empty()) return Ok();
  // UpdateByIds adds update_time to `columns`, which is why the map is passed as non-const.
  Result<SqlStatement> update = PeerTable().UpdateByIds(ids, columns);
  if (!update.has_value()) return Fail(StorageFailure(update.error()));
  Result<Connection::ExecResult> updated = conn.Exec(update->sql, update->params);
  if (!updated.has_value()) return Fail(StorageFailure(updated.error()));
  return Ok();
}

Result<Peer> GetPeerByNameOn(Connection& conn, std::string_view name) {
  // A local array, so the span given to GetPeerOn points at storage that lives through the call.
  const SqlValue args[] = {std::string(name)};
  return GetPeerOn(conn, "name = ?", args);
}

Status AddPeerTrafficOn(Connection& conn, int64_t id, int64_t download_bytes,
                        int64_t upload_bytes) {
  // The sum is computed in SQL: with 100 bytes stored and download_bytes 50, the column becomes
  // 150 whatever value this process last read.
  ColumnValues add = {
      {"download_bytes", ColumnValue::Expr("download_bytes + ?", {download_bytes})},
      {"upload_bytes", ColumnValue::Expr("upload_bytes + ?", {upload_bytes})},
  };
  return UpdatePeerOn(conn, {id}, add);
}

Status DeletePeer(const std::vector<int64_t>& ids) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  // Both DELETE statements use the same IN list, so one params vector serves both.
  std::vector<SqlValue> params(ids.begin(), ids.end());
  const std::string in_ids = Placeholders(ids.size());
  // The peer and its subscription token go together: a token left behind
  // would keep a link alive for a peer that no longer exists.
  return db->WithWriteTx([&](Connection& conn) -> Status {
    // Tokens are deleted first, inside the same transaction, so a failure in either statement
    // rolls back both deletes.
    for (const std::string& sql :
         {fmt::format("DELETE FROM peer_subscription_token WHERE peer_id IN ({})", in_ids),
          fmt::format("DELETE FROM peer WHERE id IN ({})", in_ids)}) {
      Result<Connection::ExecResult> deleted = conn.Exec(sql, params);
      if (!deleted.has_value()) return Fail(StorageFailure(deleted.error()));
    }
    return Ok();
  });
}

Status StampPeerConnections(const std::vector<PeerConnectionStamp>& stamps) {
  if (stamps.empty()) return Ok();
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  // One timestamp is taken before the transaction and used for every row it updates.
  const std::string update_time = LocalTimestamp();
  return db->WithWriteTx([&](Connection& conn) -> Status {
    // Rows are written in list order, so a later stamp for the same peer overwrites an earlier
    // one.
    for (const PeerConnectionStamp& stamp : stamps) {
      Result<Connection::ExecResult> updated =
          conn.Exec("UPDATE peer SET last_connection_at = ?, update_time = ? WHERE id = ?",
                    {stamp.at_ms, update_time, stamp.peer_id});
      if (!updated.has_value()) return Fail(StorageFailure(updated.error()));
    }
    return Ok();
  });
}

Result<std::vector<Peer>> ListPeer(std::string_view condition, std::vector<SqlValue> args) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  // The condition is parenthesised before the ORDER BY is appended, so an OR in it cannot change
  // the ordering clause.
  std::string sql = fmt::format("SELECT {} FROM peer WHERE ({}) {}", PeerTable().select_list(),
                                condition, kNewestFirst);
  return db->WithConnection([&](Connection& conn) { return QueryPeers(conn, sql, args); });
}

// A condition that is true for every row, so the shared ListPeer path lists all peers.
Result<std::vector<Peer>> ListAllPeers() { return ListPeer("1 = 1", {}); }

Status ForEachPeer(const std::function<Status(const Peer&)>& visit) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  std::string sql =
      fmt::format("SELECT {} FROM peer {}", PeerTable().select_list(), kNewestFirst);
  const RecordTable<Peer>& table = PeerTable();
  // The row callback returns nothing, so the first error from visit is kept here. Once it is set,
  // the remaining rows are skipped without being handed over.
  std::optional<Error> visit_error;
  Status queried = db->WithConnection([&](Connection& conn) {
    return conn.Query(sql, std::span<const SqlValue>(), [&](const Row& row) {
      if (visit_error.has_value()) return;
      Status visited = visit(table.Read(row));
      if (!visited.has_value()) visit_error = visited.error();
    });
  });
  // Checked first so the error from visit is returned unchanged instead of being wrapped as a
  // storage failure.
  if (visit_error.has_value()) return *visit_error;
  if (!queried.has_value()) return StorageFailure(queried.error());
  return Ok();
}

Result<std::vector<Peer>> ListPeersByAuthIds(const std::vector<std::string>& auth_ids) {
  std::vector<SqlValue> args(auth_ids.begin(), auth_ids.end());
  // One placeholder per auth id, and each id is bound as a value.
  return ListPeer(fmt::format("auth_id IN ({})", Placeholders(auth_ids.size())), std::move(args));
}

Result<PeerPage> PagePeer(const PeerPageQuery& query) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;

  // The filters are fixed fragments; only their values vary, as parameters.
  // start_time and end_time are accepted and do not filter.
  std::vector<std::string_view> filters;
  std::vector<SqlValue> params;
  // An empty text is treated as absent. The value is wrapped in % so LIKE matches it anywhere in
  // the name.
  if (query.name.has_value() && !query.name->empty()) {
    filters.push_back("name LIKE ?");
    params.emplace_back("%" + *query.name + "%");
  }
  if (query.disabled.has_value()) {
    filters.push_back("disabled = ?");
    params.emplace_back(*query.disabled);
  }
  if (query.remark.has_value() && !query.remark->empty()) {
    filters.push_back("remark LIKE ?");
    params.emplace_back("%" + *query.remark + "%");
  }
  // Starts with a space so it can follow "peer" directly, and is empty when no filter is set.
  std::string where =
      filters.empty() ? std::string() : fmt::format(" WHERE {}", fmt::join(filters, " AND "));

  int64_t page_num = query.page_num.value_or(1);
  if (page_num < 1) page_num = 1;
  int64_t page_size = query.page_size.value_or(10);
  if (page_size < 1) page_size = 10;

  return db->WithConnection([&](Connection& conn) -> Result<PeerPage> {
    PeerPage page;
    // Uses the same WHERE text and params as the page query, so total counts every matching row,
    // not just this page.
    Result<std::optional<int64_t>> total =
        conn.QueryInt64(fmt::format("SELECT COUNT(*) FROM peer{}", where), params);
    if (!total.has_value()) return StorageFailure(total.error());
    page.total = total->value_or(0);

    // Copied so that LIMIT and OFFSET, whose placeholders come last, receive the last values. With
    // a name filter "ab", page 2 and size 10 the params are ["%ab%", 10, 10].
    std::vector<SqlValue> page_params = params;
    page_params.emplace_back(page_size);
    page_params.emplace_back(PageOffset(page_num, page_size));
    std::string sql = fmt::format("SELECT {} FROM peer{} {} LIMIT ? OFFSET ?",
                                  PeerTable().select_list(), where, kNewestFirst);
    // TRY returns the query error out of the lambda, so no partial page is returned.
    page.peers = TRY(QueryPeers(conn, sql, page_params));
    return page;
  });
}

}  // namespace kelto
