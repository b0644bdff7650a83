// File: store/store_errors.h
//
// The fixed errors of the storage layer. Record operations log the driver's
// text first and then return one of these values; callers compare them by
// identity (`err.Is(kSystemError)`), never by text.
//
// Thread-safe: constants and a pure predicate.
#pragma once

#include "util/error.h"

namespace kelto {

// Any storage failure of a record operation (the driver's text is logged)
// is kSystemError of util/error.h.
// A settings lookup found no row.
inline constexpr FixedError kConfigNotExist{"config not exist"};
// An operation needs the process-wide database and none is open.
inline constexpr FixedError kSqliteNotInitialized{"sqlite is not initialized"};
// A peer lookup found no row. Same text as kAdminNotFound but a value of its
// own; the text is what a login answer shows.
inline constexpr FixedError kPeerNotFound{"wrong password"};
// An administrator lookup found no row.
inline constexpr FixedError kAdminNotFound{"wrong password"};

// Start-up and shutdown of the database; the driver's text goes to the log as
// "<phrase>: <driver text>".
inline constexpr FixedError kSqliteOpenErr{"sqlite open err"};
inline constexpr FixedError kMigrationInitErr{"sqlite migration init err"};
inline constexpr FixedError kMigrationQueryErr{"sqlite migration query err"};
inline constexpr FixedError kMigrationExecErr{"sqlite migration exec err"};
inline constexpr FixedError kMigrationMarkErr{"sqlite migration mark err"};
// The copy of the database taken before a migration could not be written.
inline constexpr FixedError kMigrationBackupErr{"sqlite migration backup err"};
inline constexpr FixedError kSeedConfigErr{"sqlite seed config err"};
inline constexpr FixedError kSqliteErr{"sqlite err"};
inline constexpr FixedError kSqliteCloseErr{"sqlite close err"};

// The stored peer sealing key is neither Base64 of 32 bytes nor at least 32
// bytes of text.
inline constexpr FixedError kInvalidPeerSecretEncryptionKey{"invalid peer secret encryption key"};

// Start-up found no shared Traffic Stats secret, neither in the environment
// nor in the settings.
inline constexpr FixedError kTrafficStatsSecretMissing{
    "KELTO_HYSTERIA_TRAFFIC_STATS_SECRET не задан, и в базе этого токена тоже нет.\n"
    "Это межкомпонентный контракт, а не настройка панели: тем же значением\n"
    "Hysteria обращается к /internal/hysteria/auth, и владеет им\n"
    "install-оркестратор через /etc/hysteria/config.yaml и /etc/kelto/kelto.env.\n"
    "Сгенерированный админкой токен не попал бы в конфиг Hysteria: этот файл\n"
    "доступен ей только на чтение, — и machine auth перестал бы совпадать.\n"
    "Проверьте EnvironmentFile в юните kelto-admin и запустите\n"
    "`kelto-orchestrator repair --allow-partial-state`."};

// Driver-level kinds, carried by the errors of store/database.h (their text is
// the driver's message followed by ": " and this phrase). Record operations
// log them and report kSystemError; code that must tell a taken unique value
// apart (a peer name in use) tests IsUniqueViolation() before that.
inline constexpr FixedError kDuplicatedKey{"duplicated key not allowed"};
inline constexpr FixedError kForeignKeyViolation{"violates foreign key constraint"};
// The database was closed (CloseSqliteDB) while the handle was still held.
inline constexpr FixedError kDatabaseClosed{"sql: database is closed"};

// True for the three "not found" errors: kPeerNotFound, kAdminNotFound and
// kConfigNotExist.
inline bool IsNotFound(const Error& err) {
  return err.Is(kPeerNotFound) || err.Is(kAdminNotFound) || err.Is(kConfigNotExist);
}

// True when a driver error reports a UNIQUE or PRIMARY KEY violation (SQLite
// extended codes 2067 and 1555).
inline bool IsUniqueViolation(const Error& err) { return err.Is(kDuplicatedKey); }

}  // namespace kelto
