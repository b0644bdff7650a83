/*
 * Reads, inserts and updates admin_user rows through one column mapping, built once by
 * AdminUserTable. Each operation supplies the select list, row reader, insert statement or update
 * statement from that mapping. Each operation fetches the current database and returns
 * kSqliteNotInitialized when there is none. It then runs on a connection lent by WithConnection
 * and passes driver errors through StorageFailure. The named lookups all go through GetAdminUser,
 * and credential and login changes all go through UpdateAdminUser.
 */
#include "store/admin_store.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "store/record_table.h"
#include "store/store_errors.h"

namespace kelto {
namespace {

// Built once on first use and shared by every call below. A column missing from this list is never
// selected, read, inserted or updated by them.
const RecordTable<AdminUser>& AdminUserTable() {
  using T = RecordTable<AdminUser>;
  static const T table("admin_user", {
                                         T::Of("id", &AdminUser::Id),
                                         T::Of("username", &AdminUser::Username),
                                         T::Of("password_hash", &AdminUser::PasswordHash),
                                         T::Of("status", &AdminUser::Status),
                                         T::Of("force_password_change",
                                               &AdminUser::ForcePasswordChange),
                                         T::Of("last_login_at", &AdminUser::LastLoginAt),
                                         T::Of("password_changed_at",
                                               &AdminUser::PasswordChangedAt),
                                         T::Of("token_version", &AdminUser::TokenVersion),
                                         T::Of("create_time", &AdminUser::CreateTime),
                                         T::Of("update_time", &AdminUser::UpdateTime),
                                     });
  return table;
}

}  // namespace

Result<AdminUser> GetAdminUser(std::string_view condition, std::vector<SqlValue> args) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  const RecordTable<AdminUser>& table = AdminUserTable();
  // The caller's condition is wrapped in parentheses so an OR inside it cannot escape the outer
  // clause. ORDER BY id LIMIT 1 makes the lowest matching id win: with ids 3 and 7 both matching,
  // 3 is returned.
  std::string sql = fmt::format("SELECT {} FROM admin_user WHERE ({}) ORDER BY id LIMIT 1",
                                table.select_list(), condition);
  return db->WithConnection([&](Connection& conn) -> Result<AdminUser> {
    std::optional<AdminUser> found;
    // With LIMIT 1 the callback fires at most once, so an empty `found` means no row matched
    // rather than a read failure.
    Status queried = conn.Query(sql, args, [&](const Row& row) { found = table.Read(row); });
    if (!queried.has_value()) return StorageFailure(queried.error());
    if (!found.has_value()) return kAdminNotFound;
    return *found;
  });
}

Result<int64_t> SaveAdminUser(const AdminUser& admin) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  SqlStatement insert = AdminUserTable().Insert(admin);
  return db->WithConnection([&](Connection& conn) -> Result<int64_t> {
    Result<Connection::ExecResult> inserted = conn.Exec(insert.sql, insert.params);
    if (!inserted.has_value()) return StorageFailure(inserted.error());
    return inserted->last_insert_id;
  });
}

// The map is taken by non-const reference. An empty map returns Ok before the database is checked,
// so it succeeds even with no database open.
Status UpdateAdminUser(const std::vector<int64_t>& ids, ColumnValues& columns) {
  if (columns.empty()) return Ok();
  // The statement is built, and its column names checked, before a database is fetched, so a bad
  // name fails even without one.
  Result<SqlStatement> update = AdminUserTable().UpdateByIds(ids, columns);
  if (!update.has_value()) return Fail(StorageFailure(update.error()));
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  return db->WithConnection([&](Connection& conn) -> Status {
    Result<Connection::ExecResult> updated = conn.Exec(update->sql, update->params);
    if (!updated.has_value()) return Fail(StorageFailure(updated.error()));
    return Ok();
  });
}

Result<AdminUser> GetAdminUserById(int64_t id) { return GetAdminUser("id = ?", {id}); }

Result<AdminUser> GetActiveAdminUserByUsername(std::string_view username) {
  // Status 1 is fixed in the SQL; only the name travels as a parameter.
  return GetAdminUser("username = ? and status = 1", {username});
}

// "1 = 1" matches every row, so the lowest id wins regardless of name or status.
Result<AdminUser> GetFirstAdminUser() { return GetAdminUser("1 = 1", {}); }

Status ReplaceAdminCredentials(int64_t id, const AdminCredentialChange& change) {
  // The token_version expression reads the stored value inside the UPDATE. For example, a stored
  // -3 or 0 becomes 2, and a stored 4 becomes 5.
  ColumnValues columns{
      {"password_hash", change.password_hash},
      {"force_password_change", change.force_password_change},
      {"password_changed_at", change.password_changed_at},
      {"token_version",
       ColumnValue::Expr("(CASE WHEN token_version > 0 THEN token_version ELSE 1 END) + 1", {})},
  };
  // insert_or_assign adds the column only when the field is set, so an absent username or status
  // leaves the stored value untouched.
  if (change.username.has_value()) columns.insert_or_assign("username", *change.username);
  if (change.status.has_value()) columns.insert_or_assign("status", *change.status);
  return UpdateAdminUser({id}, columns);
}

Status StampAdminLogin(int64_t id, int64_t at_ms) {
  ColumnValues stamp{{"last_login_at", at_ms}};
  return UpdateAdminUser({id}, stamp);
}

// TRY hands back the driver's error without StorageFailure. A query that yields no row counts as
// 0.
Result<int64_t> CountAdminUsersOn(Connection& conn) {
  std::optional<int64_t> count = TRY(conn.QueryInt64("SELECT COUNT(1) FROM admin_user"));
  return count.value_or(0);
}

}  // namespace kelto
