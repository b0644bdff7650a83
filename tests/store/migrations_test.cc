/*
 * Tests runMigrations. It checks the applied ids, the seeded config rows, the columns, indexes and
 * defaults of each table, and re-runs over an already migrated file. It also covers tables that
 * existed before the first start, the copy of the database taken before each pending migration on
 * upgrade, and the error codes for each failure. MigrationsTest starts from a database with every
 * migration already applied, as its first test shows. PreparedFileTest and TempDbTest start from a
 * bare file. UpgradeTest un-records three migrations to play an older installation. CopyValue
 * reads the copies through a handle of its own, apart from the pool.
 */
#include "store/migrations.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/config_store.h"
#include "store/database.h"
#include "store/store_errors.h"
#include "store/store_fixture.h"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Applied() is compared with this whole array in order, so an added migration must appear here at
// its place.
const char* const kAllIds[] = {"000_base_config", "001_admin_peer_split",
                               "004_traffic_samples_and_aggregates", "005_metric_sample",
                               "006_drop_dead_config_keys", "007_peer_create_time_index",
                               "008_traffic_sample_covering_indexes",
                               "009_peer_subscription_token", "010_audit_log",
                               "011_traffic_hourly_covering_index",
                               "012_admin_second_factor"};

// The single value of a one-row query on another database file, or the error.
std::string CopyValue(const std::string& path, const std::string& sql) {
  // Opened without SQLITE_OPEN_CREATE, so a missing copy reports "open failed" rather than
  // creating an empty file. Errors and a missing row come back as text, so the comparison shows
  // them.
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (rc != SQLITE_OK) return "open failed: " + std::string(sqlite3_errstr(rc));
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw_stmt, nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db.get());
  }
  Stmt stmt(raw_stmt);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return "<no row>";
  const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
  // A NULL column comes back as the text "NULL", and a statement that yields no row as "<no row>".
  return text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
}

class MigrationsTest : public StoreTest {
 protected:
  std::vector<std::string> Applied() {
    // The ids start with zero-padded numbers, so text order is the order they were applied.
    return Column("SELECT version FROM schema_migrations ORDER BY version");
  }

  // The steps of SQLite's plan for `sql`, one line each.
  std::vector<std::string> QueryPlan(const std::string& sql) {
    // Column 3 of an EXPLAIN QUERY PLAN row is its detail text. A failure comes back as a
    // one-element list holding the error, so a matcher prints it.
    std::vector<std::string> steps;
    Result<Database::Lease> lease = CurrentDatabase()->Acquire();
    if (!lease.has_value()) return {lease.error().message()};
    Status explained = (*lease)->Query("EXPLAIN QUERY PLAN " + sql, {},
                                       [&](const Row& row) { steps.push_back(row.Text(3)); });
    if (!explained.has_value()) return {explained.error().message()};
    return steps;
  }
};

// A file that holds tables of an earlier installation before the first start.
class PreparedFileTest : public TempDbTest {
 protected:
  // Opens the file without running migrations, so the tables created here exist before the first
  // migration sees them.
  void Prepare(const std::string& sql) {
    ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
    Exec(sql);
  }
};

TEST_F(MigrationsTest, FreshFileGetsEveryMigrationAndTheSeededSettings) {
  EXPECT_THAT(Applied(), ElementsAreArray(kAllIds));
  // Each seeded row has its key as remark, and only the cron, the update hours and the retention
  // days have non-empty values.
  EXPECT_THAT(Column("SELECT key || '=' || value || '|' || remark FROM config"),
              UnorderedElementsAre("JWT_SECRET=|JWT_SECRET", "RESET_TRAFFIC_CRON=0 0 * * *|RESET_TRAFFIC_CRON",
                                   "HYSTERIA2_TRAFFIC_STATS_SECRET=|HYSTERIA2_TRAFFIC_STATS_SECRET",
                                   "PEER_SECRET_KEY=|PEER_SECRET_KEY",
                                   "PEER_SECRET_ENCRYPTION_KEY=|PEER_SECRET_ENCRYPTION_KEY",
                                   "BOOTSTRAP_PEER_SEEDED=|BOOTSTRAP_PEER_SEEDED",
                                   "SUBSCRIPTION_UPDATE_HOURS=12|SUBSCRIPTION_UPDATE_HOURS",
                                   "AUDIT_RETENTION_DAYS=90|AUDIT_RETENTION_DAYS"));
  EXPECT_THAT(Column("SELECT COUNT(*) FROM config WHERE create_time IS NULL OR update_time IS NULL"),
              ElementsAre("0"));
}

TEST_F(MigrationsTest, TablesHaveTheirColumnsInOrder) {
  struct Case {
    const char* table;
    const char* columns;
  };
  const Case kCases[] = {
      {"schema_migrations", "version,applied_at"},
      {"config", "id,key,value,remark,create_time,update_time"},
      {"admin_user",
       "id,username,password_hash,status,force_password_change,last_login_at,"
       "password_changed_at,token_version,create_time,update_time"},
      {"peer",
       "id,name,remark,auth_id,secret_digest,secret_ciphertext,quota_bytes,download_bytes,"
       "upload_bytes,expires_at,max_devices,disabled,banned_until,last_connection_at,"
       "create_time,update_time"},
      {"traffic_sample", "id,peer_id,auth_id,rx_bytes,tx_bytes,sampled_at,create_time,update_time"},
      {"traffic_aggregate_hourly", "peer_id,hour_start,rx_bytes,tx_bytes,create_time,update_time"},
      {"traffic_aggregate_daily", "peer_id,day_start,rx_bytes,tx_bytes,create_time,update_time"},
      {"metric_sample",
       "id,sampled_at,cpu_percent,load1,mem_used_bytes,mem_total_bytes,mem_percent,disk_path,"
       "disk_used_bytes,disk_total_bytes,disk_percent,hysteria_running,online_peers,"
       "online_devices,create_time,update_time"},
      {"peer_subscription_token", "peer_id,token_ciphertext,token_digest,create_time"},
      {"audit_log",
       "id,created_at,admin,client_ip,action,target_type,target_id,target_name,outcome,summary"},
      {"admin_second_factor", "admin_id,state,key_ciphertext,last_step,update_time"},
      {"admin_recovery_code", "id,admin_id,code_hash,used_at"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(Value(std::string("SELECT group_concat(name, ',') FROM pragma_table_info('") +
                    c.table + "')"),
              c.columns);
  }
  // Automatic indexes behind UNIQUE and PRIMARY KEY have no sql text, so only indexes created by
  // the migrations are listed.
  EXPECT_THAT(Column("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                     "ORDER BY name"),
              ElementsAre("admin_recovery_code_admin_index", "admin_user_username_index",
                          "audit_log_action_time_index",
                          "audit_log_admin_time_index", "audit_log_time_index", "config_key_index",
                          "idx_metric_sample_time", "idx_traffic_daily_day_start",
                          "idx_traffic_hourly_hour_start", "idx_traffic_hourly_peer_hour_bytes",
                          "idx_traffic_sample_peer_time",
                          "idx_traffic_sample_peer_time_bytes", "idx_traffic_sample_time",
                          "idx_traffic_sample_time_bytes", "peer_auth_id_index",
                          "peer_create_time_index", "peer_name_index",
                          "peer_secret_digest_index", "peer_subscription_token_digest_index"));
}

// The peer list reads newest first, filtered by name, remark or state; the
// index serves that order and holds the filtered columns, so a page neither
// sorts the table nor reads the rows its filter drops.
TEST_F(MigrationsTest, PeerListOrderIsServedByTheCreateTimeIndex) {
  EXPECT_EQ(Value("SELECT group_concat(name, ',') FROM pragma_index_info('peer_create_time_index')"),
            "create_time,id,name,remark,disabled");
  const char* const kPages[] = {
      "SELECT * FROM peer ORDER BY create_time DESC, id DESC LIMIT 20 OFFSET 99980",
      "SELECT * FROM peer WHERE name LIKE '%a%' AND disabled = 0 AND remark LIKE '%b%' "
      "ORDER BY create_time DESC, id DESC LIMIT 20 OFFSET 0",
  };
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    // One plan step that uses the index means no separate sort step, which would show as a second
    // row. It holds even for the deep offset.
    EXPECT_THAT(QueryPlan(page), ElementsAre(HasSubstr("USING INDEX peer_create_time_index")));
  }
}

TEST_F(MigrationsTest, RowsTakeTheColumnDefaults) {
  // Any NULL in a || chain makes the whole result NULL, so each matched string also proves that
  // every column involved got a non-null default.
  Exec("INSERT INTO admin_user DEFAULT VALUES; INSERT INTO peer DEFAULT VALUES;"
       "INSERT INTO metric_sample(sampled_at) VALUES (5);"
       "INSERT INTO traffic_aggregate_hourly(peer_id, hour_start) VALUES (1, 0);");
  EXPECT_EQ(Value("SELECT username || '|' || status || force_password_change || last_login_at || "
                  "password_changed_at || token_version FROM admin_user"),
            "|10001");
  // Read in order: quota 0, max_devices 3, disabled 0, banned_until 0, expires_at 0.
  EXPECT_EQ(Value("SELECT quota_bytes || ',' || max_devices || ',' || disabled || ',' || "
                  "banned_until || ',' || expires_at FROM peer"),
            "0,3,0,0,0");
  EXPECT_EQ(Value("SELECT disk_path || cpu_percent FROM metric_sample"), "/0.0");
  EXPECT_EQ(Value("SELECT rx_bytes + tx_bytes FROM traffic_aggregate_hourly"), "0");
  // No foreign keys: a sample for a peer that does not exist is kept.
  Exec("INSERT INTO traffic_sample(peer_id, auth_id, sampled_at) VALUES (999, 'gone', 1)");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM traffic_sample"), "1");
}

TEST_F(MigrationsTest, SecondRunAppliesAndSeedsNothing) {
  Exec("DELETE FROM config WHERE key = 'PEER_SECRET_KEY'");
  Exec("UPDATE config SET value = '*/5 * * * *' WHERE key = 'RESET_TRAFFIC_CRON'");
  // Every migration is already recorded, so nothing runs. The deleted key is not seeded again, and
  // the edited cron value stays.
  ASSERT_TRUE(runMigrations().has_value());
  EXPECT_THAT(Applied(), ElementsAreArray(kAllIds));
  EXPECT_EQ(ConfigValue("PEER_SECRET_KEY"), "<no row>");
  EXPECT_EQ(ConfigValue("RESET_TRAFFIC_CRON"), "*/5 * * * *");
}

TEST_F(MigrationsTest, UnrecordedMigrationRunsAgainHarmlessly) {
  // With 000's record gone, 000 runs again. It re-adds the missing JWT_SECRET with an empty value
  // but leaves the existing PEER_SECRET_KEY row alone.
  Exec("DELETE FROM schema_migrations WHERE version = '000_base_config'");
  Exec("DELETE FROM config WHERE key = 'JWT_SECRET'");
  Exec("UPDATE config SET value = 'kept' WHERE key = 'PEER_SECRET_KEY'");
  ASSERT_TRUE(runMigrations().has_value());
  EXPECT_THAT(Applied(), ElementsAreArray(kAllIds));
  EXPECT_EQ(ConfigValue("JWT_SECRET"), "");
  EXPECT_EQ(ConfigValue("PEER_SECRET_KEY"), "kept");
}

TEST_F(PreparedFileTest, ExistingPeerTableIsKeptWithItsRows) {
  Prepare("CREATE TABLE peer (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, remark TEXT, "
          "auth_id TEXT, secret_digest TEXT, legacy_note TEXT);"
          "INSERT INTO peer(name, auth_id, secret_digest, legacy_note) "
          "VALUES ('old', 'old-auth', 'd1', 'from before');");
  ASSERT_TRUE(runMigrations().has_value());
  // The migrations neither recreate nor widen an existing peer table. Its extra column and row
  // survive, and max_devices is never added.
  EXPECT_EQ(Value("SELECT name || '|' || legacy_note FROM peer"), "old|from before");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM pragma_table_info('peer') WHERE name = 'max_devices'"), "0");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'peer_secret_digest_index'"), "1");
  // It has no create_time to index: passed over, not a failed start.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'peer_create_time_index'"), "0");
  EXPECT_TRUE(tableExists("admin_user"));
  EXPECT_TRUE(tableExists("metric_sample"));
}

TEST_F(PreparedFileTest, KeptTableWithoutAnIndexedColumnStopsStartUpAndIsRolledBack) {
  // This peer table lacks auth_id, which 001 indexes, so 001 must fail.
  Prepare("CREATE TABLE peer (id INTEGER PRIMARY KEY, name TEXT);"
          "INSERT INTO peer(name) VALUES ('kept');");
  CaptureLog();
  Status migrated = runMigrations();
  ASSERT_FALSE(migrated.has_value());
  EXPECT_TRUE(migrated.error().Is(kMigrationExecErr));
  EXPECT_EQ(migrated.error().message(), "sqlite migration exec err");
  EXPECT_THAT(LogText(), HasSubstr("sqlite migration exec err: no such column: auth_id"));
  EXPECT_THAT(LogText(), HasSubstr("migration 001_admin_peer_split failed and was rolled back"));
  // The migrations before the failure stay; the failed one left nothing
  // behind (admin_user was created before the failing index), nothing after
  // it ran, and the database equals the copy taken before it.
  EXPECT_THAT(Column("SELECT version FROM schema_migrations"), ElementsAre("000_base_config"));
  EXPECT_FALSE(tableExists("admin_user"));
  EXPECT_FALSE(tableExists("traffic_sample"));
  const std::string schema = "SELECT group_concat(name, ',') FROM "
                             "(SELECT name FROM sqlite_master ORDER BY name)";
  // A copy of the file is taken before 001. After the rollback the schema names match that copy
  // exactly.
  EXPECT_EQ(Value(schema), CopyValue(MigrationCopyPath(path_, "001_admin_peer_split"), schema));
  EXPECT_EQ(Value("SELECT name FROM peer"), "kept");
}

TEST_F(PreparedFileTest, DeadSettingsAreDroppedAtTheFirstStartOnly) {
  Prepare("CREATE TABLE config (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL UNIQUE, "
          "value TEXT NOT NULL DEFAULT '', remark TEXT NOT NULL DEFAULT '', "
          "create_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
          "update_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
          "INSERT INTO config(key, value) VALUES ('HYSTERIA2_ENABLE', '1'), "
          "('HYSTERIA2_CONFIG', '{}'), ('HYSTERIA2_TRAFFIC_TIME', '1'), "
          "('HYSTERIA2_CONFIG_REMARK', 'x'), ('RESET_TRAFFIC_CRON', '0 3 * * *');");
  ASSERT_TRUE(runMigrations().has_value());
  // 006 drops the dead HYSTERIA2 keys, and only the seeded stats secret remains.
  EXPECT_THAT(Column("SELECT key FROM config WHERE key LIKE 'HYSTERIA2_%' ORDER BY key"),
              ElementsAre("HYSTERIA2_TRAFFIC_STATS_SECRET"));
  // The seeding leaves an existing row alone.
  EXPECT_EQ(ConfigValue("RESET_TRAFFIC_CRON"), "0 3 * * *");

  // Inserted after 006 is recorded, so the next run leaves it in place.
  Exec("INSERT INTO config(key, value) VALUES ('HYSTERIA2_CONFIG', 'again')");
  ASSERT_TRUE(runMigrations().has_value());
  EXPECT_EQ(ConfigValue("HYSTERIA2_CONFIG"), "again");
}

// Files in the test folder other than the database and its own journals.
std::vector<std::string> CopiesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // The database's own -wal and -shm files follow the name with a dash, not a dot, so they are
    // not counted. The names are sorted so ElementsAre sees a fixed order.
    if (name.starts_with("kelto-admin.db.")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(TempDbTest, FirstStartTakesNoCopies) {
  ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
  ASSERT_TRUE(runMigrations().has_value());
  EXPECT_THAT(CopiesIn(dir_), IsEmpty());
}

// An installation of an earlier version: every table, a peer and a dead
// setting, and the last two migrations not applied yet.
class UpgradeTest : public MigrationsTest {
 protected:
  void SetUp() override {
    MigrationsTest::SetUp();
    // Un-records 006, 007 and 008 and drops the indexes they made, so the next run applies them
    // again. The dead setting and the peer give the copies something to show.
    Exec("DELETE FROM schema_migrations WHERE version IN "
         "('006_drop_dead_config_keys', '007_peer_create_time_index', "
         "'008_traffic_sample_covering_indexes');"
         "DROP INDEX peer_create_time_index; DROP INDEX idx_traffic_sample_peer_time_bytes;"
         "DROP INDEX idx_traffic_sample_time_bytes;"
         "INSERT INTO config(key, value) VALUES ('HYSTERIA2_CONFIG', '{}');"
         "INSERT INTO peer(name, auth_id, secret_digest, download_bytes) "
         "VALUES ('alice', 'a1', 'd1', 4096);");
  }

  std::string Pending(int offset) {
    // The three before the subscription tokens, which this installation
    // already has.
    return MigrationCopyPath(path_, kAllIds[4 + offset]);
  }
};

TEST_F(UpgradeTest, EachPendingMigrationIsPrecededByACopyOfTheDatabaseAsItWas) {
  ASSERT_TRUE(runMigrations().has_value());
  EXPECT_THAT(Applied(), ElementsAreArray(kAllIds));
  EXPECT_EQ(Value("SELECT name || ':' || download_bytes FROM peer"), "alice:4096");

  struct Case {
    std::string copy;
    std::string query;
    std::string expected;
  };
  const Case kCases[] = {
      // Taken before the dead setting went.
      {Pending(0), "SELECT value FROM config WHERE key = 'HYSTERIA2_CONFIG'", "{}"},
      // The four before it and the four after the covering indexes.
      {Pending(0), "SELECT COUNT(*) FROM schema_migrations", "8"},
      // Taken after it went and before the index came.
      {Pending(1), "SELECT COUNT(*) FROM config WHERE key = 'HYSTERIA2_CONFIG'", "0"},
      {Pending(1), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'peer_create_time_index'", "0"},
      {Pending(2), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'peer_create_time_index'", "1"},
      {Pending(2), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_traffic_sample_time_bytes'",
       "0"},
      // Every copy carries the peers.
      {Pending(2), "SELECT name || ':' || download_bytes FROM peer", "alice:4096"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.copy + ": " + c.query);
    EXPECT_EQ(CopyValue(c.copy, c.query), c.expected);
  }
  // Each copy must be readable only by its owner, the same 0600 as the database file.
  for (int i = 0; i < 3; ++i) {
    struct stat info{};
    ASSERT_EQ(stat(Pending(i).c_str(), &info), 0) << Pending(i);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << Pending(i);
  }
}

TEST_F(UpgradeTest, OnlyTheNewestThreeCopiesAreKept) {
  // Copies left by earlier upgrades, older than any taken now, and files that
  // are not copies of this database.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  // Old-looking copies under the same naming as real ones, dated a day back so the copies taken by
  // this run are newer.
  for (const char* id : {"000_base_config", "001_admin_peer_split", "005_metric_sample"}) {
    const std::string path = MigrationCopyPath(path_, id);
    std::ofstream(path) << "old copy";
    std::filesystem::last_write_time(path, old_time);
  }
  for (const std::string name : {"kelto-admin.db.before-notes", "other.db.before-000_base_config"}) {
    std::ofstream(dir_ + "/" + name) << "not a copy";
    std::filesystem::last_write_time(dir_ + "/" + name, old_time);
  }
  ASSERT_TRUE(runMigrations().has_value());
  // The three old copies are gone and the three from this run remain. The "before-notes" file
  // under this database's prefix also remains, as does the file for another database.
  EXPECT_THAT(CopiesIn(dir_),
              ElementsAre("kelto-admin.db.before-006_drop_dead_config_keys",
                          "kelto-admin.db.before-007_peer_create_time_index",
                          "kelto-admin.db.before-008_traffic_sample_covering_indexes",
                          "kelto-admin.db.before-notes"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/other.db.before-000_base_config"));
}

TEST_F(UpgradeTest, ACopyThatCannotBeWrittenStopsBeforeTheMigration) {
  // A folder where the copy would go: the copy cannot take its place.
  std::filesystem::create_directory(Pending(1));
  CaptureLog();
  Status migrated = runMigrations();
  ASSERT_FALSE(migrated.has_value());
  EXPECT_TRUE(migrated.error().Is(kMigrationBackupErr));
  EXPECT_THAT(LogText(), HasSubstr("sqlite migration backup err: " + Pending(1)));
  // 006 ran before the failed copy and stays recorded. 007 never ran.
  EXPECT_THAT(Applied(), ::testing::Contains("006_drop_dead_config_keys"));
  EXPECT_THAT(Applied(), ::testing::Not(::testing::Contains("007_peer_create_time_index")));
  // Nothing is left under the copy path with ".partial" added.
  EXPECT_FALSE(std::filesystem::exists(Pending(1) + ".partial"));
}

TEST_F(TempDbTest, MigrationsNeedAnOpenDatabase) {
  // A failed open leaves no database.
  ASSERT_FALSE(InitSqliteDBAt(dir_ + "/missing/x.db").has_value());
  // Without a database ever opened, the error is kSqliteNotInitialized.
  Status migrated = runMigrations();
  ASSERT_FALSE(migrated.has_value());
  EXPECT_TRUE(migrated.error().Is(kSqliteNotInitialized));

  ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
  ASSERT_TRUE(CloseSqliteDB().has_value());
  // After an open and a close, the error is kMigrationInitErr instead, so the two cases are told
  // apart.
  migrated = runMigrations();
  ASSERT_FALSE(migrated.has_value());
  EXPECT_TRUE(migrated.error().Is(kMigrationInitErr));
}

}  // namespace
}  // namespace kelto
