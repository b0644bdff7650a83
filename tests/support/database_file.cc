/*
 * Opens a database file as the process-wide database for one object's lifetime, keeping the open
 * error as text. Scalar and Rows both go through Query, which renders each row as text on a pooled
 * connection.
 */
#include "support/database_file.h"

#include <memory>

#include "store/database.h"

namespace kelto::testing {

DatabaseFile::DatabaseFile(const std::string& path) {
  Status opened = InitSqliteDBAt(path);
  if (!opened.has_value()) error_ = opened.error().message();
}

DatabaseFile::~DatabaseFile() {
  // Closes only when this object's open succeeded.
  if (ok()) (void)CloseSqliteDB();
}

std::string DatabaseFile::Scalar(std::string_view sql) {
  std::vector<std::string> rows = Query(sql, /*first_column_only=*/true);
  return rows.empty() ? "<no row>" : rows.front();
}

std::vector<std::string> DatabaseFile::Rows(std::string_view sql) {
  return Query(sql, /*first_column_only=*/false);
}

std::vector<std::string> DatabaseFile::Query(std::string_view sql, bool first_column_only) {
  std::shared_ptr<Database> db = CurrentDatabase();
  // An error comes back as the single row, so tests comparing strings see the cause.
  if (!ok() || db == nullptr) return {"<error: the database is not open>"};
  std::vector<std::string> rows;
  Status queried = db->WithConnection([&](Connection& conn) {
    return conn.Query(sql, {}, [&](const Row& row) {
      std::string text;
      // For "SELECT 1, 2", Scalar gets "1" while Rows gets "1|2".
      const int columns = first_column_only ? 1 : row.ColumnCount();
      for (int i = 0; i < columns; ++i) {
        if (i > 0) text += '|';
        text += row.IsNull(i) ? "\\N" : row.Text(i);
      }
      rows.push_back(std::move(text));
    });
  });
  if (!queried.has_value()) return {"<error: " + queried.error().message() + ">"};
  return rows;
}

}  // namespace kelto::testing
