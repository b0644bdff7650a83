// File: store/config_store.h
//
// The settings: a key/value table holding the traffic-reset schedule and the
// secrets the panel needs. Values are read from the database at every use, so
// a changed row takes effect at its next use; the few an admission reads go
// through the cache of store/settings_cache.h, which reads them again after
// any write of this process.
//
//   std::string cron = TrimSpace(TRY(GetConfig(kConfigResetTrafficCron)).Value.value_or(""));
//
// Errors: a missing row is kConfigNotExist; a storage failure is logged with
// the driver's text and reported as kSystemError; without an open database
// the operations report kSqliteNotInitialized.
//
// Thread-safe. The "...On" forms run on the connection they are given, which
// may be inside a transaction (Connection::WithWriteTx, WithConfigTx).
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/entities.h"
#include "util/crypto.h"
#include "util/error.h"

namespace kelto {

class Connection;

// Settings keys.
inline constexpr std::string_view kConfigJwtSecret = "JWT_SECRET";
inline constexpr std::string_view kConfigResetTrafficCron = "RESET_TRAFFIC_CRON";
inline constexpr std::string_view kConfigTrafficStatsSecret = "HYSTERIA2_TRAFFIC_STATS_SECRET";
inline constexpr std::string_view kConfigPeerSecretKey = "PEER_SECRET_KEY";
inline constexpr std::string_view kConfigPeerSecretEncryptionKey = "PEER_SECRET_ENCRYPTION_KEY";
inline constexpr std::string_view kConfigBootstrapPeerSeeded = "BOOTSTRAP_PEER_SEEDED";
// How often client apps are told to refresh a subscription, in whole hours.
inline constexpr std::string_view kConfigSubscriptionUpdateHours = "SUBSCRIPTION_UPDATE_HOURS";

inline constexpr std::string_view kDefaultResetTrafficCron = "0 0 * * *";
inline constexpr std::string_view kDefaultSubscriptionUpdateHours = "12";
// Days the audit log keeps its rows (7 to 3650).
inline constexpr std::string_view kConfigAuditRetentionDays = "AUDIT_RETENTION_DAYS";
inline constexpr std::string_view kDefaultAuditRetentionDays = "90";

// The environment variable that supplies the Traffic Stats secret.
inline constexpr const char* kTrafficStatsSecretEnv = "KELTO_HYSTERIA_TRAFFIC_STATS_SECRET";

// Lengths of the generated secrets, in characters.
inline constexpr int kJwtSecretLength = 64;
inline constexpr int kPeerSecretKeyLength = 48;
inline constexpr int kPeerSecretEncryptionKeyLength = 32;

struct ConfigSeed {
  std::string_view key;
  std::string_view value;
};
// The rows the first migration seeds: every key above, empty except the
// traffic-reset schedule.
std::span<const ConfigSeed> BaseConfigSeeds();

// Column name → new value for updateConfigOn. Only "value" and "remark" may be
// named; update_time is always set by the update itself.
using ConfigColumns = std::map<std::string, std::string, std::less<>>;

// The row of `key` (the lowest id if ever there were several).
// Errors: kConfigNotExist, kSystemError, kSqliteNotInitialized.
Result<Config> GetConfig(std::string_view key);
Result<Config> GetConfigOn(Connection& conn, std::string_view key);

// The rows whose key is one of `keys`, newest create_time first (rows created
// in the same second come in no fixed order). Errors: kSystemError,
// kSqliteNotInitialized.
Result<std::vector<Config>> ListConfig(const std::vector<std::string>& keys);

// Inserts the record's present fields (absent ones take their column
// defaults; the time stamps are always the database's) and returns the new
// id. Errors: kSystemError (a taken key included).
Result<int64_t> saveConfigOn(Connection& conn, const Config& config);

// Sets the value (and update_time) of the row of `key`, or inserts a row with
// the key as remark when there is none. Both steps run in one transaction (a
// savepoint inside an open one). Errors: kSystemError.
Status upsertConfigValueOn(Connection& conn, std::string_view key, std::string_view value);
// The same on the process-wide database; kSqliteNotInitialized without one.
Status UpsertConfigValue(std::string_view key, std::string_view value);

// Updates `columns` and update_time of every row whose key is in `keys`; keys
// without a row are passed over. An empty `columns` succeeds without touching
// the database. Errors: "config: не найдено ни одной строки для ключей <keys
// joined by ", ">; настройка не сохранена" when no row matched; kSystemError
// on a storage failure or a column other than "value" and "remark".
Status updateConfigOn(Connection& conn, const std::vector<std::string>& keys,
                      const ConfigColumns& columns);

// What code inside WithConfigTx may do; bound to that transaction.
class ConfigTx {
 public:
  virtual ~ConfigTx() = default;
  // updateConfigOn on the transaction.
  virtual Status UpdateConfig(const std::vector<std::string>& keys,
                              const ConfigColumns& columns) = 0;
};

// Runs `fn` in one write transaction: commits when it succeeds, rolls back
// and returns its error unchanged when it fails. Errors of its own:
// kSqliteNotInitialized, kSystemError (begin or commit failed).
Status WithConfigTx(const std::function<Status(ConfigTx&)>& fn);

// Inserts the seed rows that are missing ("INSERT OR IGNORE"), the key as
// remark; existing rows are never changed. On failure logs "sqlite seed config
// err: <driver text>" and returns kSeedConfigErr.
Status seedBaseConfig();
Status seedBaseConfigOn(Connection& conn);

// The trimmed value of `key` when it is not blank; otherwise a new random
// value of `length` letters and digits, stored and returned. Reading, drawing
// and storing run in one write transaction, so two first uses at once agree
// on one value. Errors: a read failure other than kConfigNotExist, the random
// source's error, kSystemError, kSqliteNotInitialized.
Result<std::string> GetOrCreateConfigSecret(std::string_view key, int length);

// The 32-byte AES key of sealed peer secrets. The setting is created on first
// use (32 random characters); a value that is Base64 of 32 bytes is decoded,
// any other value of at least 32 bytes is used through its first 32 bytes and
// rewritten as their Base64. Errors: kInvalidPeerSecretEncryptionKey for a
// shorter value, and those of GetOrCreateConfigSecret.
Result<Bytes> GetOrCreatePeerSecretEncryptionKey();

// JWT_SECRET, created (64 characters) when missing or blank.
Result<std::string> getOrCreateJwtSecret();

// Start-up check of the Traffic Stats secret: the trimmed environment
// variable KELTO_HYSTERIA_TRAFFIC_STATS_SECRET, when set, replaces the stored
// value; otherwise a non-blank stored value is kept. Errors:
// kTrafficStatsSecretMissing when neither exists (the panel never generates
// this secret), a read failure other than kConfigNotExist, kSystemError,
// kSqliteNotInitialized.
Status ensureTrafficStatsSecret();

}  // namespace kelto
