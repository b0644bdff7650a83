/*
 * Appends, pages through, walks and prunes audit_log rows with SQL written here. WhereOf turns an
 * AuditFilter into a WHERE clause and fills the argument list in the same order as its
 * placeholders. Both readers share WhereOf, kColumns and EntryOf. Appends and deletions run
 * through WithWriteTx, and reads run through WithConnection. A missing database gives
 * kSqliteNotInitialized, and driver errors go through StorageFailure.
 */
#include "store/audit_store.h"

#include <memory>
#include <string_view>

#include "store/database.h"
#include "store/store_errors.h"

namespace kelto {
namespace {

// EntryOf reads these columns by position, so reordering this list means renumbering EntryOf.
constexpr std::string_view kColumns =
    "id, created_at, admin, client_ip, action, target_type, target_id, target_name, outcome, "
    "summary";

// The WHERE clause of a filter: fixed fragments of our own, the values as
// parameters.
std::string WhereOf(const AuditFilter& filter, std::vector<SqlValue>& args) {
  // Starting from "1 = 1" lets every filter, and the keyset condition in ForEachAuditEntry, append
  // " AND ..." without tracking whether a clause came first.
  std::string where = " WHERE 1 = 1";
  if (!filter.action.empty()) {
    where += " AND action = ?";
    args.emplace_back(filter.action);
  }
  if (!filter.admin.empty()) {
    where += " AND admin = ?";
    args.emplace_back(filter.admin);
  }
  // Times of 0 or below add no bound; both bounds are inclusive.
  if (filter.from > 0) {
    where += " AND created_at >= ?";
    args.emplace_back(filter.from);
  }
  if (filter.to > 0) {
    where += " AND created_at <= ?";
    args.emplace_back(filter.to);
  }
  return where;
}

// Indexes 0 to 9 follow kColumns exactly.
AuditEntry EntryOf(const Row& row) {
  return AuditEntry{.id = row.Int64(0),
                    .created_at = row.Int64(1),
                    .admin = row.Text(2),
                    .client_ip = row.Text(3),
                    .action = row.Text(4),
                    .target_type = row.Text(5),
                    .target_id = row.Text(6),
                    .target_name = row.Text(7),
                    .outcome = row.Text(8),
                    .summary = row.Text(9)};
}

}  // namespace

// The nine values are listed in the same order as the columns of the INSERT below; id is left to
// the database.
Status AppendAuditEntry(const AuditEntry& entry) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  const SqlValue args[] = {entry.created_at,  entry.admin,       entry.client_ip,
                           entry.action,      entry.target_type, entry.target_id,
                           entry.target_name, entry.outcome,     entry.summary};
  return db->WithWriteTx([&](Connection& conn) -> Status {
    Result<Connection::ExecResult> written = conn.Exec(
        "INSERT INTO audit_log(created_at, admin, client_ip, action, target_type, target_id, "
        "target_name, outcome, summary) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
        args);
    if (!written.has_value()) return Fail(StorageFailure(written.error()));
    return Ok();
  });
}

Result<AuditPage> PageAuditEntries(const AuditFilter& filter, int64_t page_num,
                                   int64_t page_size) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  std::vector<SqlValue> args;
  const std::string where = WhereOf(filter, args);
  return db->WithConnection([&](Connection& conn) -> Result<AuditPage> {
    AuditPage page;
    // The count and the page read share one connection and the same filter arguments.
    Result<std::optional<int64_t>> total =
        conn.QueryInt64("SELECT COUNT(1) FROM audit_log" + where, args);
    if (!total.has_value()) return StorageFailure(total.error());
    page.total = total->value_or(0);
    // The page parameters go on a copy, so `args` keeps only the filter values used by the count.
    // For example, page 3 of size 20 adds LIMIT 20 OFFSET 40.
    std::vector<SqlValue> paged = args;
    paged.emplace_back(page_size);
    paged.emplace_back((page_num - 1) * page_size);
    // Sorting by id after created_at gives rows with equal timestamps a fixed order, so pages
    // neither repeat nor skip them.
    Status queried = conn.Query(
        std::string("SELECT ") + std::string(kColumns) + " FROM audit_log" + where +
            " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
        paged, [&](const Row& row) { page.records.push_back(EntryOf(row)); });
    if (!queried.has_value()) return StorageFailure(queried.error());
    return page;
  });
}

Status ForEachAuditEntry(const AuditFilter& filter,
                         const std::function<bool(const AuditEntry&)>& on_entry) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  std::vector<SqlValue> args;
  const std::string where = WhereOf(filter, args);
  // In pages by the sort key, so that no statement stays open while the
  // caller writes what it was handed.
  constexpr int64_t kBatch = 500;
  // Empty on the first pass. Afterwards it holds the sort key of the last row handed over, and the
  // next batch starts strictly after it.
  std::optional<std::pair<int64_t, int64_t>> after;  // (created_at, id) of the last row
  for (;;) {
    std::vector<AuditEntry> batch;
    std::vector<SqlValue> paged = args;
    std::string sql = std::string("SELECT ") + std::string(kColumns) + " FROM audit_log" + where;
    if (after) {
      // For a last row of (1000, 42), the next batch holds rows older than 1000, or rows at 1000
      // with an id below 42, matching the DESC order.
      sql += " AND (created_at < ? OR (created_at = ? AND id < ?))";
      paged.emplace_back(after->first);
      paged.emplace_back(after->first);
      paged.emplace_back(after->second);
    }
    sql += " ORDER BY created_at DESC, id DESC LIMIT ?";
    paged.emplace_back(kBatch);
    // Each batch borrows a connection only for its own query, and the callbacks below run after it
    // has been returned.
    Status queried = db->WithConnection([&](Connection& conn) -> Status {
      Status q = conn.Query(sql, paged, [&](const Row& row) { batch.push_back(EntryOf(row)); });
      if (!q.has_value()) return Fail(StorageFailure(q.error()));
      return Ok();
    });
    TRY(queried);
    for (const AuditEntry& entry : batch) {
      if (!on_entry(entry)) return Ok();
    }
    // A short batch, including an empty one after exactly 500 rows, ends the walk. batch.back() is
    // therefore only reached on a full batch.
    if (static_cast<int64_t>(batch.size()) < kBatch) return Ok();
    after = std::make_pair(batch.back().created_at, batch.back().id);
  }
}

// The comparison is strict: a row stamped exactly at `cutoff_ms` is kept. `changes` reports how
// many rows were removed.
Result<int64_t> DeleteAuditEntriesBefore(int64_t cutoff_ms) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  return db->WithWriteTx([&](Connection& conn) -> Result<int64_t> {
    Result<Connection::ExecResult> deleted =
        conn.Exec("DELETE FROM audit_log WHERE created_at < ?", {cutoff_ms});
    if (!deleted.has_value()) return StorageFailure(deleted.error());
    return deleted->changes;
  });
}

}  // namespace kelto
