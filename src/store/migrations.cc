#include "store/migrations.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "store/config_store.h"
#include "store/database.h"
#include "store/store_errors.h"
#include "util/log.h"

namespace kelto {
namespace {

constexpr const char* kCreateSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version TEXT PRIMARY KEY, "
    "applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)";

// One step of a migration: a schema statement or a piece of work of its own.
using MigrationStep = std::function<Status(Connection&)>;

struct Migration {
  std::string_view id;
  std::vector<MigrationStep> steps;
};

MigrationStep Statement(std::string_view sql) {
  return [sql](Connection& conn) -> Status {
    Status done = conn.ExecScript(sql);
    if (!done.has_value()) {
      LogError("sqlite migration exec err: {}", done.error().message());
      return Fail(kMigrationExecErr);
    }
    return Ok();
  };
}

MigrationStep DeleteConfigKey(std::string_view key) {
  return [key](Connection& conn) -> Status {
    Result<Connection::ExecResult> done = conn.Exec("DELETE FROM config WHERE key = ?", {key});
    if (!done.has_value()) {
      LogError("sqlite migration exec err: {}", done.error().message());
      return Fail(kMigrationExecErr);
    }
    return Ok();
  };
}

MigrationStep SeedConfigKey(std::string_view key, std::string_view value) {
  return [key, value](Connection& conn) -> Status {
    Result<Connection::ExecResult> seeded = conn.Exec(
        "INSERT OR IGNORE INTO config(key, value, remark) VALUES(?, ?, ?)", {key, value, key});
    if (!seeded.has_value()) {
      LogError("sqlite seed config err: {}", seeded.error().message());
      return Fail(kSeedConfigErr);
    }
    return Ok();
  };
}

// Runs `step` only when `table` has `column`. A table kept from an earlier
// installation may lack a column added since; the step is then passed over
// instead of stopping the start-up.
MigrationStep IfColumnExists(std::string_view table, std::string_view column, MigrationStep step) {
  return [table, column, step = std::move(step)](Connection& conn) -> Status {
    Result<std::optional<int64_t>> found = conn.QueryInt64(
        "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {table, column});
    if (!found.has_value()) {
      LogError("sqlite migration query err: {}", found.error().message());
      return Fail(kMigrationQueryErr);
    }
    if (found->value_or(0) == 0) return Ok();
    return step(conn);
  };
}

const std::vector<Migration>& Migrations() {
  static const std::vector<Migration> kMigrations{
      {"000_base_config",
       {
           Statement("CREATE TABLE IF NOT EXISTS config ("
                     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                     "key TEXT NOT NULL UNIQUE DEFAULT '', "
                     "value TEXT NOT NULL DEFAULT '', "
                     "remark TEXT NOT NULL DEFAULT '', "
                     "create_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                     "update_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP)"),
           Statement("CREATE INDEX IF NOT EXISTS config_key_index ON config (key)"),
           [](Connection& conn) { return seedBaseConfigOn(conn); },
       }},
      {"001_admin_peer_split",
       {
           Statement("CREATE TABLE IF NOT EXISTS admin_user ("
                     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                     "username TEXT NOT NULL UNIQUE DEFAULT '', "
                     "password_hash TEXT NOT NULL DEFAULT '', "
                     "status INTEGER NOT NULL DEFAULT 1, "
                     "force_password_change INTEGER NOT NULL DEFAULT 0, "
                     "last_login_at INTEGER NOT NULL DEFAULT 0, "
                     "password_changed_at INTEGER NOT NULL DEFAULT 0, "
                     "token_version INTEGER NOT NULL DEFAULT 1, "
                     "create_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                     "update_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP)"),
           Statement("CREATE INDEX IF NOT EXISTS admin_user_username_index ON admin_user (username)"),
           Statement("CREATE TABLE IF NOT EXISTS peer ("
                     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                     "name TEXT NOT NULL UNIQUE DEFAULT '', "
                     "remark TEXT NOT NULL DEFAULT '', "
                     "auth_id TEXT NOT NULL UNIQUE DEFAULT '', "
                     "secret_digest TEXT NOT NULL UNIQUE DEFAULT '', "
                     "secret_ciphertext TEXT NOT NULL DEFAULT '', "
                     "quota_bytes INTEGER NOT NULL DEFAULT 0, "
                     "download_bytes INTEGER NOT NULL DEFAULT 0, "
                     "upload_bytes INTEGER NOT NULL DEFAULT 0, "
                     "expires_at INTEGER NOT NULL DEFAULT 0, "
                     "max_devices INTEGER NOT NULL DEFAULT 3, "
                     "disabled INTEGER NOT NULL DEFAULT 0, "
                     "banned_until INTEGER NOT NULL DEFAULT 0, "
                     "last_connection_at INTEGER NOT NULL DEFAULT 0, "
                     "create_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                     "update_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP)"),
           Statement("CREATE INDEX IF NOT EXISTS peer_name_index ON peer (name)"),
           Statement("CREATE INDEX IF NOT EXISTS peer_auth_id_index ON peer (auth_id)"),
           Statement("CREATE INDEX IF NOT EXISTS peer_secret_digest_index ON peer (secret_digest)"),
       }},
      {"004_traffic_samples_and_aggregates",
       {
           Statement("CREATE TABLE IF NOT EXISTS traffic_sample ("
                     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                     "peer_id INTEGER NOT NULL, "
                     "auth_id TEXT NOT NULL, "
                     "rx_bytes INTEGER NOT NULL DEFAULT 0, "
                     "tx_bytes INTEGER NOT NULL DEFAULT 0, "
                     "sampled_at INTEGER NOT NULL, "
                     "create_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                     "update_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP)"),
           Statement("CREATE INDEX IF NOT EXISTS idx_traffic_sample_time "
                     "ON traffic_sample(sampled_at)"),
           Statement("CREATE INDEX IF NOT EXISTS idx_traffic_sample_peer_time "
                     "ON traffic_sample(peer_id, sampled_at)"),
           Statement("CREATE TABLE IF NOT EXISTS traffic_aggregate_hourly ("
                     "peer_id INTEGER NOT NULL, "
                     "hour_start INTEGER NOT NULL, "
                     "rx_bytes INTEGER NOT NULL DEFAULT 0, "
                     "tx_bytes INTEGER NOT NULL DEFAULT 0, "
                     "create_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                     "update_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                     "PRIMARY KEY(peer_id, hour_start))"),
           Statement("CREATE INDEX IF NOT EXISTS idx_traffic_hourly_hour_start "
                     "ON traffic_aggregate_hourly(hour_start)"),
           Statement("CREATE TABLE IF NOT EXISTS traffic_aggregate_daily ("
                     "peer_id INTEGER NOT NULL, "
                     "day_start INTEGER NOT NULL, "
                     "rx_bytes INTEGER NOT NULL DEFAULT 0, "
                     "tx_bytes INTEGER NOT NULL DEFAULT 0, "
                     "create_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                     "update_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                     "PRIMARY KEY(peer_id, day_start))"),
           Statement("CREATE INDEX IF NOT EXISTS idx_traffic_daily_day_start "
                     "ON traffic_aggregate_daily(day_start)"),
       }},
      {"005_metric_sample",
       {
           Statement("CREATE TABLE IF NOT EXISTS metric_sample ("
                     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                     "sampled_at INTEGER NOT NULL, "
                     "cpu_percent REAL NOT NULL DEFAULT 0, "
                     "load1 REAL NOT NULL DEFAULT 0, "
                     "mem_used_bytes INTEGER NOT NULL DEFAULT 0, "
                     "mem_total_bytes INTEGER NOT NULL DEFAULT 0, "
                     "mem_percent REAL NOT NULL DEFAULT 0, "
                     "disk_path TEXT NOT NULL DEFAULT '/', "
                     "disk_used_bytes INTEGER NOT NULL DEFAULT 0, "
                     "disk_total_bytes INTEGER NOT NULL DEFAULT 0, "
                     "disk_percent REAL NOT NULL DEFAULT 0, "
                     "hysteria_running INTEGER NOT NULL DEFAULT 0, "
                     "online_peers INTEGER NOT NULL DEFAULT 0, "
                     "online_devices INTEGER NOT NULL DEFAULT 0, "
                     "create_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                     "update_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP)"),
           Statement("CREATE INDEX IF NOT EXISTS idx_metric_sample_time "
                     "ON metric_sample(sampled_at)"),
       }},
      // Settings of an earlier layout that nothing reads any more.
      {"006_drop_dead_config_keys",
       {
           DeleteConfigKey("HYSTERIA2_ENABLE"),
           DeleteConfigKey("HYSTERIA2_CONFIG"),
           DeleteConfigKey("HYSTERIA2_TRAFFIC_TIME"),
           DeleteConfigKey("HYSTERIA2_CONFIG_REMARK"),
       }},
      // The peer list is read newest first (create_time DESC, id DESC): with
      // this index a page walks the index instead of sorting every row.
      {"007_peer_create_time_index",
       {
           IfColumnExists("peer", "create_time",
                          Statement("CREATE INDEX IF NOT EXISTS peer_create_time_index "
                                    "ON peer (create_time, id, name, remark, disabled)")),
       }},
      // The dashboard's sums over a day of samples read only these indexes:
      // per peer for the ranking, by time for the series and today's total.
      // Without the byte columns in them, every sample was fetched from the
      // table, in peer order one page per row.
      {"008_traffic_sample_covering_indexes",
       {
           Statement("CREATE INDEX IF NOT EXISTS idx_traffic_sample_peer_time_bytes "
                     "ON traffic_sample(peer_id, sampled_at, rx_bytes, tx_bytes)"),
           Statement("CREATE INDEX IF NOT EXISTS idx_traffic_sample_time_bytes "
                     "ON traffic_sample(sampled_at, rx_bytes, tx_bytes)"),
       }},
      // One subscription token per peer: sealed like the peer's secret, found
      // by its keyed digest. The store deletes a peer's token in the peer's
      // own delete; the reference documents the link.
      {"009_peer_subscription_token",
       {
           Statement("CREATE TABLE IF NOT EXISTS peer_subscription_token ("
                     "peer_id INTEGER PRIMARY KEY REFERENCES peer(id) ON DELETE CASCADE, "
                     "token_ciphertext TEXT NOT NULL, "
                     "token_digest TEXT NOT NULL, "
                     "create_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP)"),
           Statement("CREATE UNIQUE INDEX IF NOT EXISTS peer_subscription_token_digest_index "
                     "ON peer_subscription_token (token_digest)"),
           SeedConfigKey(kConfigSubscriptionUpdateHours, kDefaultSubscriptionUpdateHours),
       }},
      // One row per administrator action that changes state or reveals
      // secrets; read newest first, filtered by action or administrator.
      {"010_audit_log",
       {
           Statement("CREATE TABLE IF NOT EXISTS audit_log ("
                     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                     "created_at INTEGER NOT NULL, "
                     "admin TEXT NOT NULL DEFAULT '', "
                     "client_ip TEXT NOT NULL DEFAULT '', "
                     "action TEXT NOT NULL, "
                     "target_type TEXT NOT NULL DEFAULT '', "
                     "target_id TEXT NOT NULL DEFAULT '', "
                     "target_name TEXT NOT NULL DEFAULT '', "
                     "outcome TEXT NOT NULL DEFAULT 'ok', "
                     "summary TEXT NOT NULL DEFAULT '{}')"),
           Statement("CREATE INDEX IF NOT EXISTS audit_log_time_index ON audit_log (created_at, id)"),
           Statement("CREATE INDEX IF NOT EXISTS audit_log_action_time_index "
                     "ON audit_log (action, created_at, id)"),
           Statement("CREATE INDEX IF NOT EXISTS audit_log_admin_time_index "
                     "ON audit_log (admin, created_at, id)"),
           SeedConfigKey(kConfigAuditRetentionDays, kDefaultAuditRetentionDays),
       }},
      // A peer's usage over 30 days reads 720 hourly rows. The rows of one
      // peer lie one to a page among every other peer's, and more pages than
      // the cache holds were read for each chart; with the byte columns in
      // the index, its own pages are enough.
      {"011_traffic_hourly_covering_index",
       {
           Statement("CREATE INDEX IF NOT EXISTS idx_traffic_hourly_peer_hour_bytes "
                     "ON traffic_aggregate_hourly(peer_id, hour_start, rx_bytes, tx_bytes)"),
       }},
      // An administrator's second factor: the sealed key of the one-time
      // codes, whether it is asked for, and the newest step a code was
      // accepted for (no step is accepted twice); and the hashes of the
      // one-time recovery codes.
      {"012_admin_second_factor",
       {
           Statement("CREATE TABLE IF NOT EXISTS admin_second_factor ("
                     "admin_id INTEGER PRIMARY KEY REFERENCES admin_user(id) ON DELETE CASCADE, "
                     "state TEXT NOT NULL, "
                     "key_ciphertext TEXT NOT NULL DEFAULT '', "
                     "last_step INTEGER NOT NULL DEFAULT -1, "
                     "update_time INTEGER NOT NULL DEFAULT 0)"),
           Statement("CREATE TABLE IF NOT EXISTS admin_recovery_code ("
                     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                     "admin_id INTEGER NOT NULL REFERENCES admin_user(id) ON DELETE CASCADE, "
                     "code_hash TEXT NOT NULL, "
                     "used_at INTEGER NOT NULL DEFAULT 0)"),
           Statement("CREATE INDEX IF NOT EXISTS admin_recovery_code_admin_index "
                     "ON admin_recovery_code (admin_id, used_at)"),
       }},
  };
  return kMigrations;
}

Status BackupFailure(std::string_view detail) {
  LogError("sqlite migration backup err: {}", detail);
  return Fail(kMigrationBackupErr);
}

// Copies the main database of `conn` to `dest` with SQLite's online backup.
// The copy is written under a temporary name created with mode 0600 and
// renamed into place once complete, so `dest` is never a half copy.
Status BackupTo(Connection& conn, const std::string& dest) {
  const std::string partial = dest + ".partial";
  (void)unlink(partial.c_str());
  int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return BackupFailure(fmt::format("{}: {}", partial, std::strerror(errno)));
  close(fd);
  auto remove_partial = [&] { (void)unlink(partial.c_str()); };

  sqlite3* raw_copy = nullptr;
  int rc = sqlite3_open_v2(partial.c_str(), &raw_copy, SQLITE_OPEN_READWRITE, nullptr);
  SqliteHandle copy(raw_copy);
  if (rc != SQLITE_OK) {
    remove_partial();
    return BackupFailure(fmt::format("{}: {}", partial, SqliteError(copy.get(), rc).message()));
  }
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", conn.raw(), "main");
  if (backup == nullptr) {
    std::string why = SqliteError(copy.get(), sqlite3_errcode(copy.get())).message();
    copy.reset();
    remove_partial();
    return BackupFailure(fmt::format("{}: {}", partial, why));
  }
  rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    std::string why = SqliteError(copy.get(), rc).message();
    copy.reset();
    remove_partial();
    return BackupFailure(fmt::format("{}: {}", partial, why));
  }
  copy.reset();
  if (rename(partial.c_str(), dest.c_str()) != 0) {
    std::string why = std::strerror(errno);
    remove_partial();
    return BackupFailure(fmt::format("{}: {}", dest, why));
  }
  return Ok();
}

// Removes all but the newest kKeptMigrationCopies copies of `database_path`
// (by modification time; copies of one instant by name, later ids last).
// A copy that cannot be removed is logged and left.
void PruneMigrationCopies(const std::string& database_path) {
  namespace fs = std::filesystem;
  const fs::path database(database_path);
  const std::string prefix = database.filename().string() + ".before-";
  struct Copy {
    fs::file_time_type written;
    fs::path path;
  };
  std::vector<Copy> copies;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(database.parent_path(), ec)) {
    // Only "<database>.before-<known id>": not the copies' own journal files.
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view id = std::string_view(name).substr(prefix.size());
    if (std::ranges::none_of(Migrations(), [&](const Migration& m) { return m.id == id; })) continue;
    std::error_code stat_ec;
    if (!entry.is_regular_file(stat_ec)) continue;
    fs::file_time_type written = entry.last_write_time(stat_ec);
    if (stat_ec) continue;
    copies.push_back({written, entry.path()});
  }
  if (ec) {
    LogError("sqlite migration backup err: {}: {}", database.parent_path().string(), ec.message());
    return;
  }
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    if (a.written != b.written) return a.written > b.written;
    return a.path.filename() > b.path.filename();
  });
  for (size_t i = kKeptMigrationCopies; i < copies.size(); ++i) {
    std::error_code removed;
    fs::remove(copies[i].path, removed);
    if (removed) LogError("sqlite migration backup err: {}: {}", copies[i].path.string(), removed.message());
  }
}

// True when the main database of `conn` holds at least one table.
Result<bool> HasTables(Connection& conn) {
  Result<std::optional<int64_t>> tables =
      conn.QueryInt64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
  if (!tables.has_value()) return tables.error();
  return tables->value_or(0) > 0;
}

}  // namespace

std::string MigrationCopyPath(std::string_view database_path, std::string_view migration_id) {
  return fmt::format("{}.before-{}", database_path, migration_id);
}

std::vector<std::string_view> MigrationIds() {
  std::vector<std::string_view> ids;
  for (const Migration& migration : Migrations()) ids.push_back(migration.id);
  return ids;
}

Status RunMigrationsOn(Connection& conn) {
  // A file without tables is a first start: there is nothing a copy would keep.
  Result<bool> had_tables = HasTables(conn);
  if (!had_tables.has_value()) {
    LogError("sqlite migration init err: {}", had_tables.error().message());
    return Fail(kMigrationInitErr);
  }
  const char* file = sqlite3_db_filename(conn.raw(), "main");
  const std::string database_path = file != nullptr ? file : "";
  const bool take_copies = *had_tables && !database_path.empty();

  Status created = conn.ExecScript(kCreateSchemaMigrations);
  if (!created.has_value()) {
    LogError("sqlite migration init err: {}", created.error().message());
    return Fail(kMigrationInitErr);
  }
  for (const Migration& migration : Migrations()) {
    // Ids are compared as whole texts; the numbers in them mean nothing here.
    Result<std::optional<int64_t>> count = conn.QueryInt64(
        "SELECT COUNT(1) FROM schema_migrations WHERE version = ?", {migration.id});
    if (!count.has_value()) {
      LogError("sqlite migration query err: {}", count.error().message());
      return Fail(kMigrationQueryErr);
    }
    if (count->value_or(0) > 0) continue;

    if (take_copies) {
      const std::string copy_path = MigrationCopyPath(database_path, migration.id);
      TRY(BackupTo(conn, copy_path));
      LogInfo("database copied to {} before migration {}", copy_path, migration.id);
      PruneMigrationCopies(database_path);
    }

    // The migration and its record commit together or not at all.
    Status applied = conn.WithWriteTx([&](Connection& tx) -> Status {
      for (const MigrationStep& step : migration.steps) TRY(step(tx));
      Result<Connection::ExecResult> marked =
          tx.Exec("INSERT INTO schema_migrations(version) VALUES(?)", {migration.id});
      if (!marked.has_value()) {
        LogError("sqlite migration mark err: {}", marked.error().message());
        return Fail(kMigrationMarkErr);
      }
      return Ok();
    });
    if (!applied.has_value()) {
      LogError("migration {} failed and was rolled back: {}", migration.id,
               applied.error().message());
      return applied;
    }
  }
  return Ok();
}

Status runMigrations() {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  Result<Database::Lease> lease = db->Acquire();
  if (!lease.has_value()) {
    LogError("sqlite migration init err: {}", lease.error().message());
    return Fail(kMigrationInitErr);
  }
  return RunMigrationsOn(**lease);
}

Result<std::set<std::string>> AppliedMigrationIdsOn(Connection& conn) {
  std::set<std::string> applied;
  std::optional<int64_t> tracked = TRY(conn.QueryInt64(
      "SELECT COUNT(1) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'"));
  if (tracked.value_or(0) == 0) return applied;
  TRY(conn.Query("SELECT version FROM schema_migrations", {},
                 [&](const Row& row) { applied.insert(row.Text(0)); }));
  return applied;
}

Result<std::vector<std::string>> IntegrityCheckOn(Connection& conn) {
  std::vector<std::string> lines;
  TRY(conn.Query("PRAGMA integrity_check", {}, [&](const Row& row) { lines.push_back(row.Text(0)); }));
  return lines;
}

}  // namespace kelto
