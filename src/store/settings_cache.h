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
// Three things make the cache read again:
//   * a write of this process to the database, of any table, by the
//     settings store or not, once it has ended: Database::WriteCount,
//     looked at on every read;
//   * a commit by another process (the reset command, a hand-run sqlite3):
//     SQLite's PRAGMA data_version (Database::DataVersion, on a connection
//     kept for it), read at most once per kSettingsVersionCheckInterval;
//   * another process-wide database (InitSqliteDBAt).
// So a value changed by this process is read again by the first read that
// begins after the change; one changed by another process, within 100 ms.
// Another process's change has no order with the panel's requests other
// than time, and the cached keys are not ones it changes while the panel
// runs (replacing a key would break every stored digest or sealed secret),
// so that delay is not one anyone can tell from a slightly later change;
// checking the version at every read would cost as much as reading the
// value itself (it opens a read transaction as a query does).
//
// A read of a cached value takes a shared lock and a map lookup; the first
// read after a change reads the database again, without holding the cache's
// lock while it waits for a pooled connection.
//
// Failures are never cached: a read that fails is tried again at the next
// use. Once the database is closed (CloseSqliteDB), what was cached is
// served for at most one more interval; then reads fail as the database's
// own do.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/entities.h"
#include "util/error.h"

namespace kelto {

// How often another process's changes are looked for.
inline constexpr std::chrono::milliseconds kSettingsVersionCheckInterval{100};

// GetConfig(key), from memory when nothing has changed since it was read.
// Errors: those of GetConfig.
Result<Config> CachedConfig(std::string_view key);

// GetOrCreateConfigSecret(key, length), from memory when the stored value is
// cached and not blank. Errors: those of GetOrCreateConfigSecret.
Result<std::string> CachedConfigSecret(std::string_view key, int length);

// Test hooks: how many times a value was read from the database because it
// was not cached (the checks not counted), and the interval of the
// data_version check (kSettingsVersionCheckInterval restores it; 0 checks
// at every read).
int64_t TEST_SettingsCacheFills();
void TEST_SetSettingsVersionCheckInterval(std::chrono::milliseconds interval);

}  // namespace kelto
