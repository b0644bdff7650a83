// File: store/admin_store.h
//
// Record operations on admin_user. Storage failures are logged once here and
// returned as kSystemError; a lookup without a row returns kAdminNotFound
// ("wrong password").
//
// `condition` is an SQL condition written by our own code with `?`
// placeholders ("username = ? and status = 1", "id = ?", "1 = 1"); values
// always travel as `args`.
//
// Thread-safe.
#pragma once

#include <cstdint>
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

}  // namespace kelto
