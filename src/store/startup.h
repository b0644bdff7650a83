// File: store/startup.h
//
// The storage start-up: the database file opened, its schema brought up to
// date and seeded, the bootstrap administrator and installer peer in place,
// the generated secrets present. Sits above the connection pool
// (store/database.h), the migrations, the settings store and the bootstrap,
// none of which knows about the others' start-up.
//
//   TRY(InitSqlAt(DbPath()));
//
// Thread-safe as far as its parts are; called once, before the server serves.
#pragma once

#include <string>

#include "util/error.h"

namespace kelto {

// In this order, stopping at the first error, which is returned unchanged:
// InitSqliteDBAt, runMigrations, ensureSecureBootstrapAdmin,
// ensureSecureBootstrapPeer, getOrCreateJwtSecret, ensureTrafficStatsSecret.
// Does not close the database on an error.
Status InitSqlAt(const std::string& path);

}  // namespace kelto
