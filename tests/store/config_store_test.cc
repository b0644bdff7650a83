/*
 * Tests the settings store: single-key reads, ordered listing, upserts, multi-key updates, the
 * ConfigTx transaction wrapper, and the helpers that create or resolve the JWT, peer and traffic
 * stats secrets. Most tests start from the rows the migrations seed, for example
 * RESET_TRAFFIC_CRON with "0 0 * * *", and change them with raw SQL through the fixture's Exec.
 * Thread tests check that simultaneous first uses agree on one generated secret and that
 * concurrent writes lose no update. The TempDbTest cases cover a start-up that fails part-way and
 * calls made with no open database.
 */
#include "store/config_store.h"

#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/database.h"
#include "store/migrations.h"
#include "store/startup.h"
#include "store/store_errors.h"
#include "store/store_fixture.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The cast to unsigned char keeps std::isalnum defined for bytes above 127. An empty string counts
// as alphanumeric.
bool IsAlphanumeric(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c); });
}

class ConfigStoreTest : public StoreTest {
 protected:
  // Runs fn on a connection of the process-wide database.
  template <typename F>
  auto OnConnection(F fn) {
    // Returns whatever fn returns, so tests can call the *On variants that take a Connection
    // directly.
    return CurrentDatabase()->WithConnection(fn);
  }
};

TEST_F(ConfigStoreTest, GetConfigFindsARowOrSaysItIsMissing) {
  Result<Config> cron = GetConfig(kConfigResetTrafficCron);
  ASSERT_TRUE(cron.has_value()) << cron.error().message();
  // The seeded row's remark equals its key, the same rule upserts use for new keys.
  EXPECT_EQ(cron->Key, "RESET_TRAFFIC_CRON");
  EXPECT_EQ(cron->Value, "0 0 * * *");
  EXPECT_EQ(cron->Remark, "RESET_TRAFFIC_CRON");
  EXPECT_TRUE(cron->Id.has_value());
  EXPECT_TRUE(cron->CreateTime.has_value());

  Result<Config> missing = GetConfig("NO_SUCH_KEY");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kConfigNotExist));
  // The not-found code is also recognised by IsNotFound, so callers can treat it like other
  // missing records.
  EXPECT_TRUE(IsNotFound(missing.error()));

  // A key is a parameter, never part of the statement.
  Result<Config> injected = GetConfig("x' OR '1'='1");
  ASSERT_FALSE(injected.has_value());
  EXPECT_TRUE(injected.error().Is(kConfigNotExist));
}

TEST_F(ConfigStoreTest, StorageFailuresAreSystemErrors) {
  // With the table gone every query fails. The caller only sees kSystemError, and the SQLite text
  // appears only in the log.
  Exec("DROP TABLE config");
  CaptureLog();
  Result<Config> read = GetConfig(kConfigJwtSecret);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(kSystemError));
  EXPECT_THAT(LogText(), HasSubstr("no such table: config"));
  Result<std::vector<Config>> listed = ListConfig({"A"});
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Is(kSystemError));
  // A secret is not generated when its row cannot be read.
  Result<std::string> secret = GetOrCreateConfigSecret(kConfigPeerSecretKey, 48);
  ASSERT_FALSE(secret.has_value());
  EXPECT_TRUE(secret.error().Is(kSystemError));
}

TEST_F(ConfigStoreTest, ListConfigNewestFirst) {
  // Distinct create times make the expected order unambiguous: 2022, then 2021, then 2020.
  Exec("UPDATE config SET create_time = '2020-01-01 00:00:00' WHERE key = 'JWT_SECRET';"
       "UPDATE config SET create_time = '2022-01-01 00:00:00' WHERE key = 'RESET_TRAFFIC_CRON';"
       "UPDATE config SET create_time = '2021-01-01 00:00:00' WHERE key = 'PEER_SECRET_KEY';");
  Result<std::vector<Config>> listed =
      ListConfig({"JWT_SECRET", "PEER_SECRET_KEY", "RESET_TRAFFIC_CRON", "NOT_THERE"});
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> keys;
  for (const Config& config : *listed) keys.push_back(config.Key.value_or("?"));
  EXPECT_THAT(keys, ElementsAre("RESET_TRAFFIC_CRON", "PEER_SECRET_KEY", "JWT_SECRET"));

  // An empty key list gives an empty vector, not an error.
  Result<std::vector<Config>> none = ListConfig({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(ConfigStoreTest, UpsertUpdatesOrCreatesWithTheKeyAsRemark) {
  // The stale update_time and custom remark show that an update refreshes the time and keeps the
  // remark.
  Exec("UPDATE config SET update_time = '2000-01-01 00:00:00', remark = 'note' "
       "WHERE key = 'JWT_SECRET'");
  ASSERT_TRUE(OnConnection([](Connection& conn) {
    return upsertConfigValueOn(conn, kConfigJwtSecret, "abc");
  }));
  EXPECT_EQ(ConfigValue("JWT_SECRET"), "abc");
  EXPECT_EQ(Value("SELECT remark FROM config WHERE key = 'JWT_SECRET'"), "note");
  EXPECT_THAT(Value("SELECT update_time FROM config WHERE key = 'JWT_SECRET'"),
              MatchesRegex(kTimestampRegex));
  EXPECT_NE(Value("SELECT update_time FROM config WHERE key = 'JWT_SECRET'"),
            "2000-01-01 00:00:00");

  // A key with no row is inserted, with its remark defaulting to the key itself.
  ASSERT_TRUE(UpsertConfigValue("NEW_KEY", "v"));
  EXPECT_EQ(Value("SELECT value || '|' || remark FROM config WHERE key = 'NEW_KEY'"),
            "v|NEW_KEY");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM config WHERE key = 'NEW_KEY'"), "1");
}

TEST_F(ConfigStoreTest, SaveConfigLeavesAbsentFieldsToTheDefaults) {
  Config config;
  config.Key = "ONLY_KEY";
  Result<int64_t> id = OnConnection([&](Connection& conn) { return saveConfigOn(conn, config); });
  ASSERT_TRUE(id.has_value());
  // The result "id||" shows value and remark became empty strings: a NULL column would have made
  // the whole concatenation NULL.
  EXPECT_EQ(Value("SELECT id || '|' || value || '|' || remark FROM config WHERE key = 'ONLY_KEY'"),
            std::to_string(*id) + "||");

  // The same key again breaks the unique key and reports a storage failure.
  Result<int64_t> again = OnConnection([&](Connection& conn) { return saveConfigOn(conn, config); });
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kSystemError));
}

// Missing keys are ignored as long as one key has a row. Only missing keys gives an error naming
// them. An empty column map succeeds without writing. A column outside the allowed set, or one
// whose name is SQL, fails as "system error" with nothing changed.
TEST_F(ConfigStoreTest, UpdateConfigOnKeysWithAndWithoutRows) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    ConfigColumns columns;
    std::string error;        // empty: success
    std::string cron_after;   // value of RESET_TRAFFIC_CRON afterwards
  };
  const Case kCases[] = {
      {"one existing, one missing", {"RESET_TRAFFIC_CRON", "NOPE"}, {{"value", "0 4 * * *"}}, "",
       "0 4 * * *"},
      {"only missing keys",
       {"NOPE", "ALSO_NOPE"},
       {{"value", "x"}},
       "config: не найдено ни одной строки для ключей NOPE, ALSO_NOPE; настройка не сохранена",
       "0 0 * * *"},
      {"no columns", {"RESET_TRAFFIC_CRON"}, {}, "", "0 0 * * *"},
      {"a column that may not be set", {"RESET_TRAFFIC_CRON"}, {{"key", "X"}}, "system error",
       "0 0 * * *"},
      {"a column name that is SQL",
       {"RESET_TRAFFIC_CRON"},
       {{"value = 'x', key", "X"}},
       "system error",
       "0 0 * * *"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same value and a stale update_time, so a write is detectable by
    // the time changing.
    Exec("UPDATE config SET value = '0 0 * * *', update_time = '2000-01-01 00:00:00' "
         "WHERE key = 'RESET_TRAFFIC_CRON'");
    Status updated =
        OnConnection([&](Connection& conn) { return updateConfigOn(conn, c.keys, c.columns); });
    if (c.error.empty()) {
      EXPECT_TRUE(updated.has_value()) << updated.error().message();
    } else {
      ASSERT_FALSE(updated.has_value());
      EXPECT_EQ(updated.error().message(), c.error);
    }
    EXPECT_EQ(ConfigValue("RESET_TRAFFIC_CRON"), c.cron_after);
    // update_time must change only when a write happened, which is a success with at least one
    // column.
    bool touched = c.error.empty() && !c.columns.empty();
    std::string update_time =
        Value("SELECT update_time FROM config WHERE key = 'RESET_TRAFFIC_CRON'");
    if (touched) {
      EXPECT_THAT(update_time, MatchesRegex(kTimestampRegex));
      EXPECT_NE(update_time, "2000-01-01 00:00:00");
    } else {
      EXPECT_EQ(update_time, "2000-01-01 00:00:00");
    }
    // Updates never insert: neither the missing keys nor the attempted key name X may appear as
    // new rows.
    EXPECT_EQ(Value("SELECT COUNT(*) FROM config WHERE key IN ('NOPE', 'ALSO_NOPE', 'X')"), "0");
  }
}

TEST_F(ConfigStoreTest, ConfigTransactionIsAllOrNothing) {
  const auto update = [](ConfigTx& tx, const std::string& key, const std::string& value) {
    return tx.UpdateConfig({key}, {{"value", value}});
  };
  // The second update finds no row and TRY returns its error out of the lambda, so the first
  // update is rolled back with it.
  Status failed = WithConfigTx([&](ConfigTx& tx) -> Status {
    TRY(update(tx, "RESET_TRAFFIC_CRON", "0 5 * * *"));
    TRY(update(tx, "NOT_A_KEY", "x"));
    return Ok();
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(),
              StartsWith("config: не найдено ни одной строки для ключей NOT_A_KEY"));
  EXPECT_EQ(ConfigValue("RESET_TRAFFIC_CRON"), "0 0 * * *");

  // Both updates commit together once the lambda returns Ok().
  Status done = WithConfigTx([&](ConfigTx& tx) -> Status {
    TRY(update(tx, "RESET_TRAFFIC_CRON", "0 5 * * *"));
    // Reads on the same thread see the transaction's own change.
    Result<Config> seen = GetConfig(kConfigResetTrafficCron);
    EXPECT_TRUE(seen.has_value() && seen->Value == "0 5 * * *");
    TRY(update(tx, "JWT_SECRET", "s"));
    return Ok();
  });
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(ConfigValue("RESET_TRAFFIC_CRON"), "0 5 * * *");
  EXPECT_EQ(ConfigValue("JWT_SECRET"), "s");
}

TEST_F(ConfigStoreTest, JwtSecretIsCreatedWhenMissingOrBlank) {
  struct Case {
    const char* name;
    const char* setup;
    bool keeps;  // the stored value (trimmed) comes back unchanged
  };
  // Empty, blank or missing values get a new secret. A set value is returned trimmed, so "
  // existing  " comes back as "existing".
  const Case kCases[] = {
      {"empty", "UPDATE config SET value = '' WHERE key = 'JWT_SECRET'", false},
      {"blanks", "UPDATE config SET value = ' \t\n ' WHERE key = 'JWT_SECRET'", false},
      {"no row", "DELETE FROM config WHERE key = 'JWT_SECRET'", false},
      {"set", "UPDATE config SET value = '  existing  ' WHERE key = 'JWT_SECRET'", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Exec(c.setup);
    Result<std::string> secret = getOrCreateJwtSecret();
    ASSERT_TRUE(secret.has_value()) << secret.error().message();
    if (c.keeps) {
      EXPECT_EQ(*secret, "existing");
      continue;
    }
    // A generated secret is 64 alphanumeric characters, stored under its key with the key as
    // remark.
    EXPECT_EQ(secret->size(), 64u);
    EXPECT_TRUE(IsAlphanumeric(*secret)) << *secret;
    EXPECT_EQ(ConfigValue("JWT_SECRET"), *secret);
    EXPECT_EQ(Value("SELECT remark FROM config WHERE key = 'JWT_SECRET'"), "JWT_SECRET");
    // Created once, then read back.
    Result<std::string> again = getOrCreateJwtSecret();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *secret);
  }
}

TEST_F(ConfigStoreTest, SimultaneousFirstUsesAgreeOnOneSecret) {
  constexpr int kThreads = 8;
  std::vector<std::string> results(kThreads);
  // The counter acts as a barrier: each thread decrements it and spins until all have arrived, so
  // the eight calls start together.
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      Result<std::string> secret = GetOrCreateConfigSecret(kConfigPeerSecretKey, 48);
      results[t] = secret.has_value() ? *secret : "error: " + secret.error().message();
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct(results.begin(), results.end());
  // A single distinct result means one generated secret won and every other thread read it back.
  ASSERT_EQ(distinct.size(), 1u) << results[0] << " / " << results[1];
  EXPECT_EQ(results[0].size(), 48u);
  EXPECT_EQ(ConfigValue("PEER_SECRET_KEY"), results[0]);
}

TEST_F(ConfigStoreTest, PeerSecretEncryptionKeyResolution) {
  const std::string kForty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  Bytes given(32);
  // The formula i*7+1 gives the distinct non-zero bytes 1, 8, …, 218, so a wrong or shifted decode
  // shows.
  for (size_t i = 0; i < given.size(); ++i) given[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string kGivenBase64 = EncodeBase64(given);

  struct Case {
    const char* name;
    std::string stored;    // "<none>": no row
    std::string key;       // expected key bytes; empty: freshly generated
    std::string stored_after;  // empty: Base64 of the key
  };
  // With no row or a blank value, 32 fresh bytes are generated. Forty plain letters give their
  // first 32 bytes as the key, and the row is rewritten as Base64. Padded Base64 of 32 bytes is
  // decoded after trimming, and the stored text is left as it was.
  const Case kCases[] = {
      {"no row", "<none>", "", ""},
      {"blank", "   ", "", ""},
      {"forty letters", kForty, kForty.substr(0, 32), ""},
      {"Base64 of 32 bytes", " " + kGivenBase64 + " ", std::string(given.begin(), given.end()),
       " " + kGivenBase64 + " "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM config WHERE key = 'PEER_SECRET_ENCRYPTION_KEY'");
    if (c.stored != "<none>") {
      Exec("INSERT INTO config(key, value, remark) VALUES ('PEER_SECRET_ENCRYPTION_KEY', '" +
           c.stored + "', 'PEER_SECRET_ENCRYPTION_KEY')");
    }
    Result<Bytes> key = GetOrCreatePeerSecretEncryptionKey();
    ASSERT_TRUE(key.has_value()) << key.error().message();
    ASSERT_EQ(key->size(), 32u);
    if (!c.key.empty()) {
      EXPECT_EQ(std::string(key->begin(), key->end()), c.key);
    }

    std::string stored = ConfigValue("PEER_SECRET_ENCRYPTION_KEY");
    if (c.stored_after.empty()) {
      EXPECT_EQ(stored, EncodeBase64(*key));
      // 32 bytes make ten full 3-byte groups plus 2 bytes, so Base64 gives 44 characters ending in
      // exactly one '='.
      EXPECT_EQ(stored.size(), 44u);
      EXPECT_EQ(std::count(stored.begin(), stored.end(), '='), 1);
      EXPECT_EQ(stored.back(), '=');
    } else {
      EXPECT_EQ(stored, c.stored_after);
    }
    // Later uses give the same key.
    Result<Bytes> again = GetOrCreatePeerSecretEncryptionKey();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *key);
  }
}

// Twenty characters is too short for a 32-byte key; the value is refused on every use and not
// replaced with a new key.
TEST_F(ConfigStoreTest, ShortPeerSecretEncryptionKeyIsRefused) {
  Exec("UPDATE config SET value = 'abcdefghijklmnopqrst' WHERE key = 'PEER_SECRET_ENCRYPTION_KEY'");
  for (int use = 0; use < 2; ++use) {
    Result<Bytes> key = GetOrCreatePeerSecretEncryptionKey();
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().Is(kInvalidPeerSecretEncryptionKey));
    EXPECT_EQ(key.error().message(), "invalid peer secret encryption key");
  }
  EXPECT_EQ(ConfigValue("PEER_SECRET_ENCRYPTION_KEY"), "abcdefghijklmnopqrst");
}

TEST_F(ConfigStoreTest, TrafficStatsSecretComesFromTheEnvironmentOrTheDatabase) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string stored;
    bool ok;
    std::string stored_after;
  };
  // A set variable is trimmed and replaces the stored value. A blank variable counts as unset.
  // With neither usable, the call fails and the stored blanks are left as they were.
  const Case kCases[] = {
      {"variable replaces the stored value", " from-env ", "old", true, "from-env"},
      {"variable fills a blank setting", "tok", "", true, "tok"},
      {"stored value kept", std::nullopt, "stored", true, "stored"},
      {"blank variable counts as unset", "  ", "stored", true, "stored"},
      {"neither", std::nullopt, "  ", false, "  "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(kTrafficStatsSecretEnv, c.env);
    Exec("UPDATE config SET value = '" + c.stored +
         "' WHERE key = 'HYSTERIA2_TRAFFIC_STATS_SECRET'");
    Status ensured = ensureTrafficStatsSecret();
    EXPECT_EQ(ensured.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(ensured.error().Is(kTrafficStatsSecretMissing));
    }
    EXPECT_EQ(ConfigValue("HYSTERIA2_TRAFFIC_STATS_SECRET"), c.stored_after);
  }
}

TEST_F(ConfigStoreTest, MissingTrafficStatsSecretExplainsTheRepair) {
  ScopedEnv env(kTrafficStatsSecretEnv, std::nullopt);
  Exec("DELETE FROM config WHERE key = 'HYSTERIA2_TRAFFIC_STATS_SECRET'");
  Status ensured = ensureTrafficStatsSecret();
  ASSERT_FALSE(ensured.has_value());
  // Only the first, sixth and last of the eight lines are checked, plus the line count, so
  // changing the other lines' wording does not break this test.
  std::vector<std::string> lines = SplitString(ensured.error().message(), '\n');
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines.front(),
            "KELTO_HYSTERIA_TRAFFIC_STATS_SECRET не задан, и в базе этого токена тоже нет.");
  EXPECT_EQ(lines[5], "доступен ей только на чтение, — и machine auth перестал бы совпадать.");
  EXPECT_EQ(lines.back(), "`kelto-orchestrator repair --allow-partial-state`.");
}

// The steps before the traffic stats check commit on their own, so a failure there leaves their
// results in place, and a restart finishes without redoing them.
TEST_F(TempDbTest, StartUpWithoutTrafficStatsSecretKeepsEarlierSteps) {
  // The variables the start-up steps before the Traffic Stats secret need.
  ScopedEnv admin_user("KELTO_ADMIN_USER", std::nullopt);
  ScopedEnv admin_password("KELTO_ADMIN_INITIAL_PASSWORD", "initial-pass-1");
  ScopedEnv peer_secret("KELTO_ADMIN_CON_PASS", "installer-peer-secret");
  {
    ScopedEnv env(kTrafficStatsSecretEnv, std::nullopt);
    Status started = InitSqlAt(path_);
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().Is(kTrafficStatsSecretMissing)) << started.error().message();
  }
  // Administrator, installer peer and token key stay committed.
  std::string jwt = ConfigValue("JWT_SECRET");
  EXPECT_EQ(jwt.size(), 64u);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM admin_user"), "1");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM peer"), "1");
  EXPECT_EQ(ConfigValue("BOOTSTRAP_PEER_SEEDED"), "true");
  // Closing lets the next InitSqlAt reopen the file like a new process.
  ASSERT_TRUE(CloseSqliteDB().has_value());

  // The next start with the variable set completes and keeps the token key.
  ScopedEnv env(kTrafficStatsSecretEnv, "shared-token");
  Status started = InitSqlAt(path_);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(ConfigValue("JWT_SECRET"), jwt);
  EXPECT_EQ(ConfigValue("HYSTERIA2_TRAFFIC_STATS_SECRET"), "shared-token");
  // One schema_migrations row per migration shows the restart applied nothing twice and missed
  // nothing.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM schema_migrations"), std::to_string(MigrationIds().size()));
  EXPECT_EQ(Value("SELECT COUNT(*) FROM admin_user"), "1");
  EXPECT_TRUE(IsSqliteReady());
}

TEST_F(TempDbTest, SettingsNeedAnOpenDatabase) {
  // A failed open leaves no database.
  ASSERT_FALSE(InitSqliteDBAt(dir_ + "/missing/x.db").has_value());
  // Reduces any Result to a Status, keeping only the error, so calls with different value types
  // share one case table.
  const auto status_of = [](const auto& result) -> Status {
    if (result.has_value()) return Ok();
    return Fail(result.error());
  };
  struct Case {
    const char* name;
    Status status;
  };
  // Every call runs while the array is built, all against the missing database, before the loop
  // checks them.
  const Case kCases[] = {
      {"GetConfig", status_of(GetConfig(kConfigJwtSecret))},
      {"ListConfig", status_of(ListConfig({"JWT_SECRET"}))},
      {"WithConfigTx", WithConfigTx([](ConfigTx&) { return Ok(); })},
      {"UpsertConfigValue", UpsertConfigValue("k", "v")},
      {"GetOrCreateConfigSecret", status_of(GetOrCreateConfigSecret("k", 8))},
      {"ensureTrafficStatsSecret", ensureTrafficStatsSecret()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.status.has_value());
    EXPECT_TRUE(c.status.error().Is(kSqliteNotInitialized)) << c.status.error().message();
  }
}

// Each thread writes 40 keys of its own twice. It also increments the BOOTSTRAP_PEER_SEEDED row as
// a shared integer inside a transaction; a value that is not a number parses as 0.
TEST_F(ConfigStoreTest, ConcurrentSettingWritesLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kKeysPerThread = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeysPerThread; ++i) {
        std::string key = "K_" + std::to_string(t) + "_" + std::to_string(i);
        if (!UpsertConfigValue(key, "1").has_value()) ++failures;
        if (!UpsertConfigValue(key, "2").has_value()) ++failures;
        // Every thread also bumps one shared counter inside a settings
        // transaction; a lost update would show in the total.
        Status bumped = WithConfigTx([&](ConfigTx& tx) -> Status {
          Config counter = TRY(GetConfig(kConfigBootstrapPeerSeeded));
          int64_t n = ParseInt64(counter.Value.value_or("")).value_or(0);
          return tx.UpdateConfig({std::string(kConfigBootstrapPeerSeeded)},
                                 {{"value", std::to_string(n + 1)}});
        });
        if (!bumped.has_value()) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The underscore is escaped because LIKE treats a bare _ as a wildcard. 6 threads times 40 keys
  // gives 240 rows with value 2.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM config WHERE key LIKE 'K\\_%' ESCAPE '\\' AND value = '2'"),
            std::to_string(kThreads * kKeysPerThread));
  // Each of the 240 transactions adds one, so any interleaved read-modify-write that lost an
  // increment would leave the total below 240.
  EXPECT_EQ(ConfigValue("BOOTSTRAP_PEER_SEEDED"), std::to_string(kThreads * kKeysPerThread));
}

}  // namespace
}  // namespace kelto
