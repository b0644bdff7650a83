// File: store/admin_store.h
//
// Record operations on admin_user. Storage failures are logged once here and
// returned as kSystemError; a lookup without a row returns kAdminNotFound
// ("wrong password").
//
// Callers use the operations named for what they do; GetAdminUser and
// UpdateAdminUser with a condition or a column map are the one
// implementation behind them (outside the store only tests use them, to
// arrange rows). Their `condition` is an SQL condition written by our own
// code with `?` placeholders; values always travel as `args`.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/entities.h"
#include "store/column_values.h"
#include "store/database.h"
#include "util/error.h"

namespace kelto {

// The first row by ascending id matching the condition.
Result<AdminUser> GetAdminUser(std::string_view condition, std::vector<SqlValue> args);

// Inserts the record (absent fields take their column defaults); the new id.
Result<int64_t> SaveAdminUser(const AdminUser& admin);

// Updates the named columns of every row whose id is in `ids` and stamps
// update_time (added to `columns`). An empty map does nothing. Unknown
// column names fail with kSystemError before any SQL runs.
Status UpdateAdminUser(const std::vector<int64_t>& ids, ColumnValues& columns);

// The administrator of this id; the active one (status 1) of this user
// name; the first one by id, whatever its name and status.
Result<AdminUser> GetAdminUserById(int64_t id);
Result<AdminUser> GetActiveAdminUserByUsername(std::string_view username);
Result<AdminUser> GetFirstAdminUser();

// A new password for one administrator. Every token issued so far ends: the
// row's token_version becomes its effective version (1 when not above 0)
// plus 1, computed inside the statement so that two changes racing on one
// row both raise it. Fields left absent keep their stored value.
struct AdminCredentialChange {
  std::string password_hash;
  int64_t force_password_change = 0;
  int64_t password_changed_at = 0;
  std::optional<std::string> username;
  std::optional<int64_t> status;
};
Status ReplaceAdminCredentials(int64_t id, const AdminCredentialChange& change);

// last_login_at of one administrator.
Status StampAdminLogin(int64_t id, int64_t at_ms);

// The number of administrator rows, on a given connection; the driver's
// error as it is.
Result<int64_t> CountAdminUsersOn(Connection& conn);

}  // namespace kelto
