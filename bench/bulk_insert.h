// Loading a benchmark's database: many rows through one raw prepared
// statement, and stopping the run at once when a setup step fails.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "store/database.h"
#include "util/error.h"

namespace kelto::bench {

// Prints `what` and the error, and ends the process, when `status` failed.
inline void CheckSetUp(const Status& status, const char* what) {
  if (!status) {
    std::fprintf(stderr, "%s: %s\n", what, status.error().message().c_str());
    std::exit(1);
  }
}

// Runs `sql` through a raw prepared statement for each row `fill` binds;
// inside the caller's transaction.
template <typename Fill>
Status InsertRows(Connection& conn, const char* sql, int64_t rows, Fill fill) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), sql, -1, &raw, nullptr) != SQLITE_OK) {
    return Fail(SqliteError(conn.raw(), SQLITE_ERROR));
  }
  Stmt stmt(raw);
  for (int64_t i = 0; i < rows; ++i) {
    fill(stmt.get(), i);
    int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_DONE) return Fail(SqliteError(conn.raw(), rc));
    sqlite3_reset(stmt.get());
  }
  return Ok();
}

}  // namespace kelto::bench
