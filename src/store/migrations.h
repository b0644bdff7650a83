// File: store/migrations.h
//
// The schema of the database, brought up to date by an ordered list of
// idempotent migrations recorded in `schema_migrations`.
//
// Not thread-safe with other writers: runs on the start-up thread before
// anything else uses the database.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelto {

class Connection;

// The migration ids in the order they run.
std::vector<std::string_view> MigrationIds();

// How many copies taken before migrations are kept beside a database file.
inline constexpr int kKeptMigrationCopies = 3;

// Where the copy taken before `migration_id` goes: "<database>.before-<id>".
std::string MigrationCopyPath(std::string_view database_path, std::string_view migration_id);

// Creates `schema_migrations`, then runs every migration whose id is not
// recorded there. Each migration and its record are one transaction: a
// failed migration leaves the database as it was before it. Before each
// migration the database is copied with SQLite's online backup to
// MigrationCopyPath (mode 0600), and only the newest kKeptMigrationCopies
// copies of that file are kept; a file without tables (the first start) has
// nothing to keep and gets no copy. Existing tables are never altered: only
// missing tables and indexes are created. Stops at the first failure:
// kMigrationInitErr, kMigrationQueryErr, kMigrationBackupErr,
// kMigrationExecErr, kMigrationMarkErr or kSeedConfigErr, each logged with
// its reason first; a failure of the transaction itself is kSystemError;
// without an open database kSqliteNotInitialized.
Status runMigrations();

// The same on a given connection.
Status RunMigrationsOn(Connection& conn);

// The ids recorded in `schema_migrations` on a given (possibly read-only)
// connection; empty when the table does not exist. Errors: the driver's, as
// they are.
Result<std::set<std::string>> AppliedMigrationIdsOn(Connection& conn);

// The lines of SQLite's integrity check on a given connection: the single
// line "ok" for a sound file, else one line a problem. Errors: the driver's,
// as they are.
Result<std::vector<std::string>> IntegrityCheckOn(Connection& conn);

}  // namespace kelto
