// File: store/settings_cache.h
//
// The settings read on every admission, kept in memory: the digest key of
// peer secrets (PEER_SECRET_KEY), their sealing key
// (PEER_SECRET_ENCRYPTION_KEY) and the machine token
// (HYSTERIA2_TRAFFIC_STATS_SECRET). Every other setting is read from the
// database at each use, as store/config_store.h does.
//
//   std::string key = TRY(CachedConfigSecret(kConfigPeerSecretKey, kPeerSecretKeyLength));
//
// A cached value is never older than the database as it was when the read
// began. Three things drop the cache:
//   * every write of the settings store (store/config_store.h), at once;
//   * a commit by any other connection to the database file, this
//     process's pool (whatever table it wrote) or another process (the
//     reset command, a hand-run sqlite3): SQLite's PRAGMA data_version, read
//     on a connection of the cache's own at every read, changes;
//   * another process-wide database (InitSqliteDBAt).
// The version check is one statement on that connection, under the cache's
// lock, at every read; no read waits for the connection pool while holding
// that lock.
//
// Failures are never cached: a read that fails is tried again at the next
// use. A database closed with CloseSqliteDB keeps answering from what was
// cached until another is opened; what follows an admission fails on the
// closed database anyway.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/entities.h"
#include "util/error.h"

namespace kelto {

// GetConfig(key), from memory when nothing has changed since it was read.
// Errors: those of GetConfig.
Result<Config> CachedConfig(std::string_view key);

// GetOrCreateConfigSecret(key, length), from memory when the stored value is
// cached and not blank. Errors: those of GetOrCreateConfigSecret.
Result<std::string> CachedConfigSecret(std::string_view key, int length);

// Forgets every cached value. Called by the settings store's writes.
void DropSettingsCache();

// Test hook: how many times a value was read from the database because it
// was not cached (the version check not counted).
int64_t TEST_SettingsCacheFills();

}  // namespace kelto
