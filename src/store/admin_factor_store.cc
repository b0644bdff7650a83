/*
 * Reads and writes the administrator second-factor row and the recovery-code rows through the
 * current Database. Single statements go through ExecChanges, which reports how many rows changed,
 * and each caller turns "exactly one row" into true or false. Activation and removal run several
 * statements in one WithWriteTx through ExecIn on the transaction's connection. Each state change
 * carries a WHERE on the current state or step, so a statement that finds the row in another state
 * changes nothing. Every function returns kSqliteNotInitialized when there is no current database
 * and wraps driver errors with StorageFailure.
 */
#include "store/admin_factor_store.h"

#include <memory>

#include "store/database.h"
#include "store/store_errors.h"

namespace kelto {
namespace {

// Runs one statement on a lent connection; the number of rows it changed.
Result<int64_t> ExecChanges(std::string_view sql, std::initializer_list<SqlValue> params) {
  // The change count is how callers tell a guarded statement that matched from one whose WHERE
  // excluded the row.
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  return db->WithConnection([&](Connection& conn) -> Result<int64_t> {
    Result<Connection::ExecResult> written = conn.Exec(sql, params);
    if (!written.has_value()) return StorageFailure(written.error());
    return written->changes;
  });
}

// Runs on the caller's connection, so the statement is part of the caller's write transaction.
Status ExecIn(Connection& conn, std::string_view sql, std::initializer_list<SqlValue> params) {
  Result<Connection::ExecResult> written = conn.Exec(sql, params);
  if (!written.has_value()) return Fail(StorageFailure(written.error()));
  return Ok();
}

}  // namespace

Result<std::optional<AdminSecondFactor>> GetAdminSecondFactor(int64_t admin_id) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  return db->WithConnection([&](Connection& conn) -> Result<std::optional<AdminSecondFactor>> {
    std::optional<AdminSecondFactor> found;
    Status queried = conn.Query(
        "SELECT admin_id, state, key_ciphertext, last_step FROM admin_second_factor "
        "WHERE admin_id = ?",
        {admin_id}, [&](const Row& row) {
          // The ON CONFLICT(admin_id) in BeginAdminSecondFactor needs admin_id to be unique, so
          // this callback runs at most once; found stays nullopt when there is no row.
          found = AdminSecondFactor{.admin_id = row.Int64(0),
                                    .state = row.Text(1),
                                    .key_ciphertext = row.Text(2),
                                    .last_step = row.Int64(3)};
        });
    if (!queried.has_value()) return StorageFailure(queried.error());
    return found;
  });
}

Result<bool> BeginAdminSecondFactor(int64_t admin_id, std::string_view key_ciphertext,
                                    int64_t now_ms) {
  // A new row is inserted pending with last_step -1; an existing pending or removed row is reset
  // to pending with the new key, while an active row fails the DO UPDATE WHERE, changes 0 rows and
  // gives false.
  int64_t changes = TRY(ExecChanges(
      "INSERT INTO admin_second_factor(admin_id, state, key_ciphertext, last_step, update_time) "
      "VALUES(?, 'pending', ?, -1, ?) ON CONFLICT(admin_id) DO UPDATE SET "
      "state = 'pending', key_ciphertext = excluded.key_ciphertext, last_step = -1, "
      "update_time = excluded.update_time WHERE admin_second_factor.state <> 'active'",
      {admin_id, key_ciphertext, now_ms}));
  return changes == 1;
}

Result<bool> ActivateAdminSecondFactor(int64_t admin_id, int64_t step,
                                       const std::vector<std::string>& recovery_hashes,
                                       int64_t now_ms) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  return db->WithWriteTx([&](Connection& conn) -> Result<bool> {
    // The pending guard means a second confirmation finds the row active, changes 0 rows and
    // returns false before any recovery code is touched.
    Result<Connection::ExecResult> activated = conn.Exec(
        "UPDATE admin_second_factor SET state = 'active', last_step = ?, update_time = ? "
        "WHERE admin_id = ? AND state = 'pending'",
        {step, now_ms, admin_id});
    if (!activated.has_value()) return StorageFailure(activated.error());
    if (activated->changes != 1) return false;
    // Old codes are deleted before the new hashes are inserted in the same transaction, so the new
    // set replaces the old one and adds nothing to it.
    TRY(ExecIn(conn, "DELETE FROM admin_recovery_code WHERE admin_id = ?", {admin_id}));
    for (const std::string& hash : recovery_hashes) {
      TRY(ExecIn(conn, "INSERT INTO admin_recovery_code(admin_id, code_hash) VALUES(?, ?)",
                 {admin_id, hash}));
    }
    return true;
  });
}

Result<bool> ClaimAdminFactorStep(int64_t admin_id, int64_t step) {
  // The strict less-than rejects replays: with last_step 100, step 101 is claimed, then 101 again
  // and 100 both change no row and give false.
  int64_t changes = TRY(ExecChanges(
      "UPDATE admin_second_factor SET last_step = ? "
      "WHERE admin_id = ? AND state = 'active' AND last_step < ?",
      {step, admin_id, step}));
  return changes == 1;
}

Result<std::vector<StoredRecoveryCode>> ListUnusedRecoveryCodes(int64_t admin_id) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  return db->WithConnection([&](Connection& conn) -> Result<std::vector<StoredRecoveryCode>> {
    std::vector<StoredRecoveryCode> codes;
    // used_at 0 marks an unspent code; ORDER BY id keeps the list order stable between calls.
    Status queried = conn.Query(
        "SELECT id, code_hash FROM admin_recovery_code WHERE admin_id = ? AND used_at = 0 "
        "ORDER BY id",
        {admin_id},
        [&](const Row& row) { codes.push_back({.id = row.Int64(0), .hash = row.Text(1)}); });
    if (!queried.has_value()) return StorageFailure(queried.error());
    return codes;
  });
}

Result<int64_t> CountUnusedRecoveryCodes(int64_t admin_id) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  return db->WithConnection([&](Connection& conn) -> Result<int64_t> {
    Result<std::optional<int64_t>> count = conn.QueryInt64(
        "SELECT COUNT(1) FROM admin_recovery_code WHERE admin_id = ? AND used_at = 0",
        {admin_id});
    if (!count.has_value()) return StorageFailure(count.error());
    // A missing count is read as zero codes.
    return count->value_or(0);
  });
}

Result<bool> SpendRecoveryCode(int64_t code_id, int64_t now_ms) {
  // A spend stamped at 0 would leave the code usable: stamp at least 1.
  int64_t changes =
      TRY(ExecChanges("UPDATE admin_recovery_code SET used_at = ? WHERE id = ? AND used_at = 0",
                      {now_ms > 0 ? now_ms : 1, code_id}));
  return changes == 1;
}

Result<bool> RemoveAdminSecondFactor(int64_t admin_id, bool leave_notice, int64_t now_ms) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  return db->WithWriteTx([&](Connection& conn) -> Result<bool> {
    // Whether the factor was active is read before the row is changed, because that decides
    // between the two branches and the result.
    Result<std::optional<int64_t>> active = conn.QueryInt64(
        "SELECT COUNT(1) FROM admin_second_factor WHERE admin_id = ? AND state = 'active'",
        {admin_id});
    if (!active.has_value()) return StorageFailure(active.error());
    const bool was_active = active->value_or(0) > 0;
    TRY(ExecIn(conn, "DELETE FROM admin_recovery_code WHERE admin_id = ?", {admin_id}));
    // Only an active factor with leave_notice keeps a row, as removed with its key cleared; a
    // pending or removed row, or any row without leave_notice, is deleted.
    if (was_active && leave_notice) {
      TRY(ExecIn(conn,
                 "UPDATE admin_second_factor SET state = 'removed', key_ciphertext = '', "
                 "last_step = -1, update_time = ? WHERE admin_id = ?",
                 {now_ms, admin_id}));
    } else {
      TRY(ExecIn(conn, "DELETE FROM admin_second_factor WHERE admin_id = ?", {admin_id}));
    }
    return was_active;
  });
}

Status DismissAdminFactorNotice(int64_t admin_id) {
  // The change count is ignored, so a missing removed row is not an error.
  TRY(ExecChanges("DELETE FROM admin_second_factor WHERE admin_id = ? AND state = 'removed'",
                  {admin_id}));
  return Ok();
}

}  // namespace kelto
