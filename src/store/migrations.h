// File: store/migrations.h
//
// The schema of the database, brought up to date by an ordered list of
// idempotent migrations recorded in `schema_migrations`.
//
// Not thread-safe with other writers: runs on the start-up thread before
// anything else uses the database.
#pragma once

#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelto {

class Connection;

// The migration ids in the order they run.
std::vector<std::string_view> MigrationIds();

// Creates `schema_migrations`, then runs every migration whose id is not
// recorded there and records it afterwards (the migration and its record are
// separate statements). Existing tables are never altered: only missing
// tables and indexes are created. Stops at the first failure:
// kMigrationInitErr, kMigrationQueryErr, kMigrationExecErr, kMigrationMarkErr
// or kSeedConfigErr, each logged with the driver's text first; without an
// open database kSqliteNotInitialized.
Status runMigrations();

// The same on a given connection.
Status RunMigrationsOn(Connection& conn);

}  // namespace kelto
