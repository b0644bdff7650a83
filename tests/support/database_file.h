// File: tests/support/database_file.h
//
// The database file a panel process left behind, opened in the test's own
// process (as the process-wide database) for as long as the object lives:
//
//   DatabaseFile db(panel.DataDir() + "/kelto-admin.db");
//   ASSERT_TRUE(db.ok()) << db.error();
//   EXPECT_EQ(db.Scalar("PRAGMA integrity_check"), "ok");
//
// Opening it runs the same start-up as the panel's (a hot journal or
// write-ahead log left by a killed process is recovered then). Not
// thread-safe; one at a time per process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelto::testing {

class DatabaseFile {
 public:
  explicit DatabaseFile(const std::string& path);
  ~DatabaseFile();
  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The first column of the first row as text; "<error: ...>" when the
  // query failed, "<no row>" when it found nothing.
  std::string Scalar(std::string_view sql);
  // Every row, its columns as text joined by '|' (NULL written as \N).
  std::vector<std::string> Rows(std::string_view sql);

 private:
  std::vector<std::string> Query(std::string_view sql, bool first_column_only);

  std::string error_;
};

}  // namespace kelto::testing
