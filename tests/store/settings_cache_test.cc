#include "store/settings_cache.h"

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/admission/machine_auth.h"
#include "store/config_store.h"
#include "store/peer_secret_store.h"
#include "store/store_errors.h"
#include "store/store_fixture.h"
#include "util/crypto.h"

namespace kelto {
namespace {

class SettingsCacheTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Other processes' changes are looked for at every read, unless a test
    // says otherwise.
    TEST_SetSettingsVersionCheckInterval(std::chrono::milliseconds(0));
    ASSERT_TRUE(UpsertConfigValue(kConfigPeerSecretKey, "first-key").has_value());
    ASSERT_TRUE(UpsertConfigValue(kConfigTrafficStatsSecret, "first-token").has_value());
  }

  void TearDown() override {
    TEST_SetSettingsVersionCheckInterval(kSettingsVersionCheckInterval);
    StoreTest::TearDown();
  }

  // Runs `sql` on a connection of its own, outside the panel's pool, as
  // another process would.
  void ExecElsewhere(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    char* error = nullptr;
    int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
    std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  static std::string DigestKey() {
    Result<std::string> key = GetPeerSecretKey();
    return key.has_value() ? *key : "error: " + key.error().message();
  }
};

TEST_F(SettingsCacheTest, ServesFromMemoryUntilTheDatabaseChanges) {
  EXPECT_EQ(DigestKey(), "first-key");
  const int64_t fills = TEST_SettingsCacheFills();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(DigestKey(), "first-key");
  EXPECT_EQ(TEST_SettingsCacheFills(), fills);

  // Any write, of this process or another, makes it read again, even one
  // that leaves the settings alone.
  Exec("CREATE TABLE unrelated_here(x)");
  EXPECT_EQ(DigestKey(), "first-key");
  EXPECT_EQ(TEST_SettingsCacheFills(), fills + 1);
  ExecElsewhere("CREATE TABLE unrelated_elsewhere(x)");
  EXPECT_EQ(DigestKey(), "first-key");
  EXPECT_EQ(DigestKey(), "first-key");
  EXPECT_EQ(TEST_SettingsCacheFills(), fills + 2);
}

TEST_F(SettingsCacheTest, WritesOfThisProcessAreSeenAtOnceAndOthersWithinTheInterval) {
  TEST_SetSettingsVersionCheckInterval(std::chrono::milliseconds(50));
  EXPECT_EQ(DigestKey(), "first-key");
  // Written by this process, on the panel's own pool but not through the
  // settings store: the next read sees it, whatever the interval.
  Exec("UPDATE config SET value = 'pool-key' WHERE key = 'PEER_SECRET_KEY'");
  EXPECT_EQ(DigestKey(), "pool-key");

  // Written by another process: found by the data_version check once it is
  // due, with no other read or write to help.
  ExecElsewhere("UPDATE config SET value = 'elsewhere-key' WHERE key = 'PEER_SECRET_KEY'");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (DigestKey() != "elsewhere-key" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(DigestKey(), "elsewhere-key");
}

TEST_F(SettingsCacheTest, EveryWayASettingChangesIsSeenAtTheNextRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string& value)> change;
  };
  const Case kCases[] = {
      {"the panel's insert-or-update",
       [](const std::string& value) {
         ASSERT_TRUE(UpsertConfigValue(kConfigPeerSecretKey, value).has_value());
       }},
      {"the settings transaction",
       [](const std::string& value) {
         Status done = WithConfigTx([&](ConfigTx& tx) {
           return tx.UpdateConfig({std::string(kConfigPeerSecretKey)}, {{"value", value}});
         });
         ASSERT_TRUE(done.has_value());
       }},
      {"a statement on the panel's own pool",
       [this](const std::string& value) {
         Exec("UPDATE config SET value = '" + value + "' WHERE key = 'PEER_SECRET_KEY'");
       }},
      {"another connection to the file",
       [this](const std::string& value) {
         ExecElsewhere("UPDATE config SET value = '" + value + "' WHERE key = 'PEER_SECRET_KEY'");
       }},
      {"another connection replacing the row",
       [this](const std::string& value) {
         ExecElsewhere(
             "DELETE FROM config WHERE key = 'PEER_SECRET_KEY';"
             "INSERT INTO config(key, value, remark) VALUES ('PEER_SECRET_KEY', '" +
             value + "', 'PEER_SECRET_KEY')");
       }},
  };
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before = DigestKey();
    ASSERT_EQ(DigestKey(), before);  // cached now
    const std::string value = "key-" + std::to_string(++round);
    c.change(value);
    EXPECT_EQ(DigestKey(), value);
    EXPECT_EQ(PeerSecretDigest("secret").value(), HmacSHA256Hex("secret", value));
  }
}

TEST_F(SettingsCacheTest, ReadRacingAnUncommittedWriteIsNotKeptAfterTheCommit) {
  // Only this process's own count of writes can tell of the commit here.
  TEST_SetSettingsVersionCheckInterval(std::chrono::hours(1));
  ASSERT_EQ(DigestKey(), "first-key");
  Status done = WithConfigTx([&](ConfigTx& tx) -> Status {
    TRY(tx.UpdateConfig({std::string(kConfigPeerSecretKey)}, {{"value", "second-key"}}));
    // Another thread reads between the write and its commit: it sees, and
    // may file, the committed value.
    std::string seen;
    std::thread reader([&] { seen = DigestKey(); });
    reader.join();
    EXPECT_EQ(seen, "first-key");
    return Ok();
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(DigestKey(), "second-key");
}

TEST_F(SettingsCacheTest, MachineTokenAndSealingKeyFollowChanges) {
  EXPECT_EQ(MachineAuthSecret().value(), "first-token");
  ExecElsewhere("UPDATE config SET value = 'second-token' WHERE key = '" +
                std::string(kConfigTrafficStatsSecret) + "'");
  EXPECT_EQ(MachineAuthSecret().value(), "second-token");

  // Failures are not kept: the token comes back once its row does.
  ExecElsewhere("DELETE FROM config WHERE key = 'HYSTERIA2_TRAFFIC_STATS_SECRET'");
  Result<std::string> missing = MachineAuthSecret();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kConfigNotExist));
  ASSERT_TRUE(UpsertConfigValue(kConfigTrafficStatsSecret, "third-token").has_value());
  EXPECT_EQ(MachineAuthSecret().value(), "third-token");

  Bytes first(32, 1);
  Bytes second(32, 2);
  ExecElsewhere("UPDATE config SET value = '" + EncodeBase64(first) +
                "' WHERE key = 'PEER_SECRET_ENCRYPTION_KEY'");
  EXPECT_EQ(GetOrCreatePeerSecretEncryptionKey().value(), first);
  ExecElsewhere("UPDATE config SET value = '" + EncodeBase64(second) +
                "' WHERE key = 'PEER_SECRET_ENCRYPTION_KEY'");
  EXPECT_EQ(GetOrCreatePeerSecretEncryptionKey().value(), second);
}

TEST_F(SettingsCacheTest, AnotherDatabaseIsReadAfresh) {
  ASSERT_EQ(DigestKey(), "first-key");
  const std::string other = dir_ + "/other.db";
  ASSERT_TRUE(InitSqliteDBAt(other).has_value());
  ASSERT_TRUE(runMigrations().has_value());
  ASSERT_TRUE(UpsertConfigValue(kConfigPeerSecretKey, "other-key").has_value());
  EXPECT_EQ(DigestKey(), "other-key");

  // A blank key is created there, and the new one is what later reads give.
  Exec("UPDATE config SET value = '  ' WHERE key = 'PEER_SECRET_KEY'");
  std::string created = DigestKey();
  EXPECT_EQ(created.size(), static_cast<size_t>(kPeerSecretKeyLength));
  EXPECT_EQ(ConfigValue("PEER_SECRET_KEY"), created);
  EXPECT_EQ(DigestKey(), created);
}

TEST_F(TempDbTest, CachedSettingsNeedAnOpenDatabase) {
  CaptureLog();
  ASSERT_FALSE(InitSqliteDBAt(dir_ + "/missing-folder/kelto-admin.db").has_value());
  Result<Config> read = CachedConfig(kConfigPeerSecretKey);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(kSqliteNotInitialized));
}

}  // namespace
}  // namespace kelto
