// Fixtures for the storage tests: a fresh database file in a temporary
// folder, opened as the process-wide database, closed and removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/database.h"
#include "store/migrations.h"
#include "util/log.h"

namespace kelto {

// A time stamp as the store writes it ("2024-05-01 12:00:00"), for MatchesRegex.
inline constexpr const char* kTimestampRegex =
    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// Sets an environment variable (or unsets it for nullopt) for one scope and
// restores the earlier state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value.has_value()) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_.has_value()) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A temporary folder with the path of a database file in it (not created).
// Closes the process-wide database at the end of the test.
class TempDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kelto-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/kelto-admin.db";
  }

  void TearDown() override {
    (void)CloseSqliteDB();
    ShutdownLog();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Sends the application log to a file of the test folder; LogText() reads it.
  void CaptureLog() { InitLogAt(dir_ + "/app.log"); }
  std::string LogText() {
    ShutdownLog();
    std::ifstream in(dir_ + "/app.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Runs statements on the process-wide database; fails the test on error.
  void Exec(const std::string& sql) {
    std::shared_ptr<Database> db = CurrentDatabase();
    ASSERT_NE(db, nullptr);
    Result<Database::Lease> lease = db->Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message();
    Status done = (*lease)->ExecScript(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
  }

  // The first column of every row, as text ("NULL" for NULL), or the error.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> values;
    std::shared_ptr<Database> db = CurrentDatabase();
    if (db == nullptr) return {"no database"};
    Result<Database::Lease> lease = db->Acquire();
    if (!lease.has_value()) return {lease.error().message()};
    Status queried = (*lease)->Query(sql, {}, [&](const Row& row) {
      values.push_back(row.IsNull(0) ? "NULL" : row.Text(0));
    });
    if (!queried.has_value()) return {queried.error().message()};
    return values;
  }

  // The single value of a one-row query, or "<no row>".
  std::string Value(const std::string& sql) {
    std::vector<std::string> values = Column(sql);
    return values.empty() ? "<no row>" : values.front();
  }

  std::string ConfigValue(const std::string& key) {
    return Value("SELECT value FROM config WHERE key = '" + key + "'");
  }

  std::string dir_;
  std::string path_;
};

// A fresh database with every migration applied.
class StoreTest : public TempDbTest {
 protected:
  void SetUp() override {
    TempDbTest::SetUp();
    ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
    Status migrated = runMigrations();
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message();
  }
};

}  // namespace kelto
