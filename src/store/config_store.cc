/*
 * Reads and writes the key/value config table and derives secrets from it. The *On functions take
 * an explicit connection so they can run inside a caller's transaction, as seedBootstrapPeerOnce
 * and WithConfigTx do. The others borrow a connection from the current database. Base keys are
 * seeded with INSERT OR IGNORE, so stored values survive each start. The secret getters first read
 * without the write lock, then check again inside a write transaction before generating and
 * storing a value.
 */
#include "store/config_store.h"

#include <array>
#include <memory>

#include <fmt/format.h>

#include "store/database.h"
#include "store/record_table.h"
#include "store/settings_cache.h"
#include "store/store_errors.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/strings.h"

namespace kelto {
namespace {

// Six keys, most seeded empty. The secret getters below treat an empty value like a missing row
// and generate a value on first use. The reset schedule alone gets a default.
constexpr std::array<ConfigSeed, 6> kBaseConfigSeeds = {{
    {kConfigJwtSecret, ""},
    {kConfigResetTrafficCron, kDefaultResetTrafficCron},
    {kConfigTrafficStatsSecret, ""},
    {kConfigPeerSecretKey, ""},
    {kConfigPeerSecretEncryptionKey, ""},
    {kConfigBootstrapPeerSeeded, ""},
}};

const RecordTable<Config>& ConfigTable() {
  using T = RecordTable<Config>;
  static const T table("config", {
                                     T::Of("id", &Config::Id),
                                     T::Of("key", &Config::Key),
                                     T::Of("value", &Config::Value),
                                     T::Of("remark", &Config::Remark),
                                     T::Of("create_time", &Config::CreateTime),
                                     T::Of("update_time", &Config::UpdateTime),
                                 });
  return table;
}

// Only these two columns pass updateConfigOn, so id and key cannot be changed through it.
bool IsUpdatableColumn(std::string_view column) {
  return column == "value" || column == "remark";
}

// Binds the write transaction's connection, so every UpdateConfig made in the callback lands in
// that one transaction. The reference is valid only while WithConfigTx's callback runs.
class ConnectionConfigTx final : public ConfigTx {
 public:
  explicit ConnectionConfigTx(Connection& conn) : conn_(conn) {}
  Status UpdateConfig(const std::vector<std::string>& keys,
                      const ConfigColumns& columns) override {
    return updateConfigOn(conn_, keys, columns);
  }

 private:
  Connection& conn_;
};

}  // namespace

std::span<const ConfigSeed> BaseConfigSeeds() { return kBaseConfigSeeds; }

Result<Config> GetConfigOn(Connection& conn, std::string_view key) {
  const RecordTable<Config>& table = ConfigTable();
  // Built once; the table is static too, so the select list never changes between calls.
  static const std::string sql = fmt::format(
      "SELECT {} FROM config WHERE key = ? ORDER BY id LIMIT 1", table.select_list());
  std::optional<Config> found;
  // If a key appears on several rows, ORDER BY id LIMIT 1 returns the lowest id.
  Status queried = conn.Query(sql, {key}, [&](const Row& row) { found = table.Read(row); });
  if (!queried.has_value()) return StorageFailure(queried.error());
  if (!found.has_value()) return kConfigNotExist;
  return *found;
}

Result<Config> GetConfig(std::string_view key) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  return db->WithConnection([&](Connection& conn) { return GetConfigOn(conn, key); });
}

Result<std::vector<Config>> ListConfig(const std::vector<std::string>& keys) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  // The keys become the IN parameters in order. Results come back by create_time, newest first,
  // not in the order of `keys`.
  std::vector<SqlValue> params(keys.begin(), keys.end());
  std::string sql = fmt::format("SELECT {} FROM config WHERE key IN ({}) ORDER BY create_time DESC",
                                ConfigTable().select_list(), Placeholders(keys.size()));
  return db->WithConnection([&](Connection& conn) -> Result<std::vector<Config>> {
    std::vector<Config> configs;
    Status queried = conn.Query(
        sql, params, [&](const Row& row) { configs.push_back(ConfigTable().Read(row)); });
    if (!queried.has_value()) return StorageFailure(queried.error());
    return configs;
  });
}

Result<int64_t> saveConfigOn(Connection& conn, const Config& config) {
  SqlStatement insert = ConfigTable().Insert(config);
  Result<Connection::ExecResult> inserted = conn.Exec(insert.sql, insert.params);
  if (!inserted.has_value()) return StorageFailure(inserted.error());
  return inserted->last_insert_id;
}

// The UPDATE is tried first; zero changed rows means the key is absent, and a row is inserted with
// the key as its remark. Both steps run inside conn.WithWriteTx so they form one unit.
Status upsertConfigValueOn(Connection& conn, std::string_view key, std::string_view value) {
  return conn.WithWriteTx([&](Connection& tx) -> Status {
    Result<Connection::ExecResult> updated =
        tx.Exec("UPDATE config SET value = ?, update_time = ? WHERE key = ?",
                {value, LocalTimestamp(), key});
    if (!updated.has_value()) return Fail(StorageFailure(updated.error()));
    if (updated->changes > 0) return Ok();
    Config config;
    config.Key = std::string(key);
    config.Value = std::string(value);
    config.Remark = std::string(key);
    TRY(saveConfigOn(tx, config));
    return Ok();
  });
}

Status UpsertConfigValue(std::string_view key, std::string_view value) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  return db->WithConnection(
      [&](Connection& conn) { return upsertConfigValueOn(conn, key, value); });
}

Status updateConfigOn(Connection& conn, const std::vector<std::string>& keys,
                      const ConfigColumns& columns) {
  if (columns.empty()) return Ok();
  std::string assignments;
  std::vector<SqlValue> params;
  // Each accepted column adds "name = ?, " to the text and its value to `params`, keeping
  // placeholders and values aligned.
  for (const auto& [column, value] : columns) {
    // Column names become part of the statement text, so only known ones pass.
    if (!IsUpdatableColumn(column)) {
      return Fail(StorageFailure(
          Error(fmt::format("config: column {} cannot be updated", Quote(column)))));
    }
    assignments += fmt::format("{} = ?, ", column);
    params.emplace_back(value);
  }
  // update_time always comes last, which also closes the trailing ", " left by the loop.
  assignments += "update_time = ?";
  params.emplace_back(LocalTimestamp());
  // Parameter order matches the text: column values, then the timestamp, then one value per key
  // for the IN list.
  params.insert(params.end(), keys.begin(), keys.end());

  std::string sql = fmt::format("UPDATE config SET {} WHERE key IN ({})", assignments,
                                Placeholders(keys.size()));
  Result<Connection::ExecResult> updated = conn.Exec(sql, params);
  if (!updated.has_value()) return Fail(StorageFailure(updated.error()));
  // An UPDATE that matches no key is reported as a failure, so a caller saving an unknown key
  // learns the setting was not saved.
  if (updated->changes == 0) {
    return Fail(fmt::format(
        "config: не найдено ни одной строки для ключей {}; настройка не сохранена",
        JoinStrings(keys, ", ")));
  }
  return Ok();
}

Status WithConfigTx(const std::function<Status(ConfigTx&)>& fn) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  // Every update `fn` makes through `tx` runs on this one write-transaction connection.
  return db->WithWriteTx([&](Connection& conn) -> Status {
    ConnectionConfigTx tx(conn);
    return fn(tx);
  });
}

Status seedBaseConfigOn(Connection& conn) {
  // The first failing insert stops the loop; the driver's text is logged and the caller gets
  // kSeedConfigErr.
  for (const ConfigSeed& seed : kBaseConfigSeeds) {
    // INSERT OR IGNORE leaves an existing row and its value untouched when the insert conflicts.
    Result<Connection::ExecResult> seeded =
        conn.Exec("INSERT OR IGNORE INTO config(key, value, remark) VALUES(?, ?, ?)",
                  {seed.key, seed.value, seed.key});
    if (!seeded.has_value()) {
      LogError("sqlite seed config err: {}", seeded.error().message());
      return Fail(kSeedConfigErr);
    }
  }
  return Ok();
}

Status seedBaseConfig() {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  // The connection is held directly through a lease rather than WithConnection; a failure to
  // acquire it is logged like a failed insert.
  Result<Database::Lease> lease = db->Acquire();
  if (!lease.has_value()) {
    LogError("sqlite seed config err: {}", lease.error().message());
    return Fail(kSeedConfigErr);
  }
  return seedBaseConfigOn(**lease);
}

// A stored value is returned trimmed: for example, "  abc " gives "abc". A missing or blank value
// leads to generating RandomString(length) and storing it.
Result<std::string> GetOrCreateConfigSecret(std::string_view key, int length) {
  // The common case, a value that exists, needs no write lock.
  Result<Config> stored = GetConfig(key);
  if (stored.has_value()) {
    std::string value = TrimSpace(stored->Value.value_or(""));
    if (!value.empty()) return value;
  } else if (!stored.error().Is(kConfigNotExist)) {
    return stored.error();
  }

  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  // Look again under the write lock: another thread may have created the
  // value meanwhile, and two different values would leave one caller with a
  // key that was never stored.
  return db->WithWriteTx([&](Connection& conn) -> Result<std::string> {
    Result<Config> current = GetConfigOn(conn, key);
    if (current.has_value()) {
      std::string value = TrimSpace(current->Value.value_or(""));
      if (!value.empty()) return value;
    } else if (!current.error().Is(kConfigNotExist)) {
      return current.error();
    }
    std::string secret = TRY(RandomString(length));
    TRY(upsertConfigValueOn(conn, key, secret));
    return secret;
  });
}

Result<Bytes> GetOrCreatePeerSecretEncryptionKey() {
  std::string text =
      TRY(CachedConfigSecret(kConfigPeerSecretEncryptionKey, kPeerSecretEncryptionKeyLength));
  // Decoding succeeds only for Base64 text of exactly kPeerSecretEncryptionKeyLength bytes.
  Result<Bytes> decoded = DecodeBase64Key(text, kPeerSecretEncryptionKeyLength);
  if (decoded.has_value()) return decoded;

  // Not Base64 of 32 bytes: a raw key, as freshly generated values are. Its
  // first 32 bytes are the key, stored from now on in Base64 form.
  std::string trimmed = TrimSpace(text);
  // Raw text shorter than the key length cannot supply a key and is rejected.
  if (trimmed.size() < static_cast<size_t>(kPeerSecretEncryptionKeyLength)) {
    return kInvalidPeerSecretEncryptionKey;
  }
  // The first kPeerSecretEncryptionKeyLength bytes of the trimmed text become the key. Storing
  // them as Base64 lets later calls take the decoding path above.
  Bytes key(trimmed.begin(), trimmed.begin() + kPeerSecretEncryptionKeyLength);
  TRY(UpsertConfigValue(kConfigPeerSecretEncryptionKey, EncodeBase64(key)));
  return key;
}

Result<std::string> getOrCreateJwtSecret() {
  return GetOrCreateConfigSecret(kConfigJwtSecret, kJwtSecretLength);
}

// The environment value, when set, overwrites the stored one on every start. Without it, a
// non-blank stored value is accepted; unlike the JWT secret, none is ever generated here.
Status ensureTrafficStatsSecret() {
  std::string from_env = TrimSpace(GetEnv(kTrafficStatsSecretEnv));
  if (!from_env.empty()) return UpsertConfigValue(kConfigTrafficStatsSecret, from_env);

  Result<Config> stored = GetConfig(kConfigTrafficStatsSecret);
  // A read failure other than a missing row is returned as it is, rather than being reported as a
  // missing secret.
  if (!stored.has_value() && !stored.error().Is(kConfigNotExist)) return Fail(stored.error());
  if (stored.has_value() && !TrimSpace(stored->Value.value_or("")).empty()) return Ok();
  return Fail(kTrafficStatsSecretMissing);
}

}  // namespace kelto
