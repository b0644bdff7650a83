/*
 * Tests the start-up bootstrap that creates the first administrator and the installer peer.
 * Start() closes any open database and reruns InitSqlAt on the same file, so consecutive calls in
 * one test act like process restarts. Prepare seeds a migrated database with SQL before a start,
 * SetEnv changes single variables mid-test, and the fixture's Value, Column and ConfigValue
 * helpers read results back as text. The cases cover one-time creation, the environment checks
 * with their verbatim error texts, the BOOTSTRAP_PEER_SEEDED marker that blocks a second seeding,
 * and peer and marker rolling back together.
 */
#include "store/bootstrap.h"

#include <stdlib.h>

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/peers/peer_secret.h"
#include "store/config_store.h"
#include "store/startup.h"
#include "store/store_errors.h"
#include "store/store_fixture.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace kelto {
namespace {

using ::testing::ElementsAre;

// Expected messages are compared byte for byte with the returned error message, so any change to
// the wording in the bootstrap code has to be copied here too.
constexpr const char* kPasswordMissingText =
    "KELTO_ADMIN_INITIAL_PASSWORD не задан, а учётной записи администратора в базе нет.\n"
    "Это признак повреждённого контракта запуска: пароль первого администратора\n"
    "задаёт install-оркестратор через /etc/kelto/kelto.env, а копию кладёт в\n"
    "/etc/kelto/bootstrap-admin.secret. Придумывать его самостоятельно админка не\n"
    "будет: такой пароль не знал бы никто, кроме журнала.\n"
    "Проверьте EnvironmentFile в юните kelto-admin и запустите\n"
    "`kelto-orchestrator repair --allow-partial-state`.";

// Returned for a password that is set but breaks the length or character rules; the unset and
// empty cases get kPasswordMissingText instead.
constexpr const char* kPasswordRejectedText =
    "KELTO_ADMIN_INITIAL_PASSWORD не удовлетворяет контракту панели: от 6 до 64 символов, не "
    "более 72 байт в UTF-8, без управляющих символов и U+FEFF.\n"
    "Набор символов не ограничен, пробелы по краям являются частью пароля.\n"
    "Учётная запись администратора с таким значением создана НЕ будет: установка завершилась бы "
    "успешно, а войти в панель было бы нельзя.\n"
    "Исправьте значение в /etc/kelto/kelto.env и запустите\n"
    "`kelto-orchestrator repair --allow-partial-state`.";

// Returned when the secret variable is empty or only blanks and no installer peer has been seeded;
// the error also carries kBootstrapPeerSecretMissing.
constexpr const char* kConPassMissingText =
    "KELTO_ADMIN_CON_PASS не задан, а пир установщика bootstrap-admin-peer ещё ни разу не "
    "создавался.\n"
    "Секрет этого пира задаёт install-оркестратор и кладёт копию в\n"
    "/etc/kelto/bootstrap-admin.secret, откуда его читает проверка machine-auth.\n"
    "Секрет, придуманный админкой, разошёлся бы с этим файлом, и проверка\n"
    "подключения после установки провалилась бы.\n"
    "Проверьте EnvironmentFile в юните kelto-admin и запустите\n"
    "`kelto-orchestrator repair --allow-partial-state`.";

// Returned when the trimmed installer secret's digest already belongs to another peer row; the
// error carries kBootstrapPeerSecretTaken.
constexpr const char* kSecretTakenText =
    "секрет из KELTO_ADMIN_CON_PASS уже принадлежит другому пиру.\n"
    "Пир установщика не создан: два пира не могут делить один секрет.\n"
    "Переименуйте или удалите этот пир, либо смените KELTO_ADMIN_CON_PASS\n"
    "через `kelto-orchestrator reconfigure`.";

// Start-ups through InitSqlAt on a file of the test folder. Every test begins
// with the installer's usual environment; the fixture restores the process
// environment afterwards.
class BootstrapTest : public TempDbTest {
 protected:
  // Runs InitSqlAt on the test's file, closing an earlier start's database
  // first, as a restart of the process would.
  Status Start() {
    (void)CloseSqliteDB();
    return InitSqlAt(path_);
  }

  // A database with the migrations applied and `sql` run on it, as left by
  // an earlier installation; the next Start() opens it again.
  void Prepare(const std::string& sql) {
    // InitSqliteDBAt only opens the file and does not bootstrap. The migrations create the tables
    // the seeding SQL writes to. The database stays open until the next Start() closes it.
    ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
    ASSERT_TRUE(runMigrations().has_value());
    Exec(sql);
  }

  // An administrator row under the default name, so that a start needs no
  // password (and no bcrypt run).
  static constexpr const char* kExistingAdmin =
      "INSERT INTO admin_user(username, password_hash) VALUES('keltoadmin', 'x');";

  // The overwrite flag 1 replaces any inherited value. nullopt unsets the variable, which the
  // password tests keep apart from an empty string even though both give the missing-password
  // error.
  static void SetEnv(const char* name, std::optional<std::string> value) {
    if (value.has_value()) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  // Returned as text, like every Value result, so it is compared with "0" or "1".
  std::string PeerCount() { return Value("SELECT COUNT(*) FROM peer"); }

  ScopedEnv user_{kAdminUserEnv, std::nullopt};
  // The leading blank is deliberate: FreshStart checks that it becomes part of the stored
  // password.
  ScopedEnv password_{kAdminInitialPasswordEnv, " initial-pass1"};
  ScopedEnv force_{kForcePasswordChangeEnv, std::nullopt};
  // The blanks on both sides are trimmed before hashing, so the stored digest and sealing are of
  // "installer-secret-1".
  ScopedEnv con_pass_{kAdminConPassEnv, "  installer-secret-1  "};
  // Set so that a start does not stop at the traffic stats step, which comes after the
  // administrator and peer are created.
  ScopedEnv stats_{kTrafficStatsSecretEnv, "machine-secret"};
};

TEST_F(BootstrapTest, FreshStartCreatesTheAdministratorAndTheInstallerPeerOnce) {
  // The two clock readings bracket the start, so password_changed_at, in Unix milliseconds, must
  // fall between them.
  int64_t before_ms = NowUnixMillis();
  Status started = Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  int64_t after_ms = NowUnixMillis();

  // The force-change variable is unset in the fixture, so the flag takes its default of 1. The
  // account starts with status 1, last_login_at 0 and token_version 1.
  EXPECT_THAT(Column("SELECT username || '|' || status || '|' || force_password_change || '|' || "
                     "last_login_at || '|' || token_version FROM admin_user"),
              ElementsAre("keltoadmin|1|1|0|1"));
  int64_t changed_at = std::stoll(Value("SELECT password_changed_at FROM admin_user"));
  EXPECT_GE(changed_at, before_ms);
  EXPECT_LE(changed_at, after_ms);
  // The leading blank is part of the password.
  std::string hash = Value("SELECT password_hash FROM admin_user");
  EXPECT_TRUE(VerifyPassword(" initial-pass1", hash));
  EXPECT_FALSE(VerifyPassword("initial-pass1", hash));

  // The fixed shape of the installer peer: name and auth id are the same string, quota -1, zero
  // counters and expiry, at most 3 devices, not disabled or banned.
  EXPECT_THAT(Column("SELECT name || '|' || auth_id || '|' || remark || '|' || quota_bytes || "
                     "'|' || download_bytes || '|' || upload_bytes || '|' || expires_at || '|' || "
                     "max_devices || '|' || disabled || '|' || banned_until || '|' || "
                     "last_connection_at FROM peer"),
              ElementsAre("bootstrap-admin-peer|bootstrap-admin-peer|bootstrap peer seeded from "
                          "KELTO_ADMIN_CON_PASS|-1|0|0|0|3|0|0|0"));
  // The installer peer authenticates like any other: the trimmed secret's
  // digest under PEER_SECRET_KEY, and a sealing the peer service can open.
  EXPECT_EQ(Value("SELECT secret_digest FROM peer"),
            HmacSHA256Hex("installer-secret-1", ConfigValue("PEER_SECRET_KEY")));
  // The stored digest must match what PeerSecretDigest computes for the same secret, or the peer
  // service's lookup would miss the seeded row.
  EXPECT_EQ(PeerSecretDigest("installer-secret-1").value_or(""),
            Value("SELECT secret_digest FROM peer"));
  // value_or("<error>") turns a failed decryption into a plain mismatch instead of dereferencing
  // an error.
  EXPECT_EQ(DecryptPeerSecret(Value("SELECT secret_ciphertext FROM peer")).value_or("<error>"),
            "installer-secret-1");
  EXPECT_EQ(ConfigValue("BOOTSTRAP_PEER_SEEDED"), "true");

  // A restart with other credentials changes neither record.
  SetEnv(kAdminInitialPasswordEnv, "another-password");
  SetEnv(kAdminConPassEnv, "another-secret");
  ASSERT_TRUE(Start().has_value());
  EXPECT_EQ(Value("SELECT COUNT(*) || '|' || password_hash FROM admin_user"), "1|" + hash);
  EXPECT_EQ(Value("SELECT COUNT(*) || '|' || secret_digest FROM peer"),
            "1|" + HmacSHA256Hex("installer-secret-1", ConfigValue("PEER_SECRET_KEY")));

  // Once seeded, a deleted installer peer is not created again.
  Exec("DELETE FROM peer");
  ASSERT_TRUE(Start().has_value());
  EXPECT_EQ(PeerCount(), "0");
  EXPECT_EQ(ConfigValue("BOOTSTRAP_PEER_SEEDED"), "true");
}

// Each case deletes the administrator, so every start creates one again and reads the force flag
// anew. Each case uses its own username so the query picks out that start's row.
TEST_F(BootstrapTest, ForcePasswordChangeComesFromTheEnvironment) {
  struct Case {
    const char* username;
    std::optional<std::string> force;
    const char* expected;
  };
  // "  FALSE " is trimmed and matched without case, giving 0. "no" is not a recognised value, so
  // the default 1 applies.
  const Case kCases[] = {
      {"upper-false", "  FALSE ", "0"},
      {"unknown-no", "no", "1"},
  };
  SetEnv(kAdminInitialPasswordEnv, "initial-pass1");
  // Prepare leaves a migrated, open database. Each Start() closes and reopens it, running the
  // bootstrap again.
  Prepare("");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.username);
    SetEnv(kAdminUserEnv, c.username);
    SetEnv(kForcePasswordChangeEnv, c.force);
    Exec("DELETE FROM admin_user");
    Status started = Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_EQ(Value(std::string("SELECT force_password_change FROM admin_user WHERE username = '") +
                    c.username + "'"),
              c.expected);
  }
}

// envBoolAsInt trims blanks and accepts only true, false, 1 and 0, in any case. Unset, empty,
// blank, yes, no, off, 2 and inner spaces all fall back to the default. For example " TRUE\t" with
// default 0 gives 1, and "yes" with default 0 gives 0.
TEST(EnvBoolAsInt, ReadsTrueFalseOrTheDefault) {
  struct Case {
    std::optional<std::string> value;
    int default_value;
    int expected;
  };
  const Case kCases[] = {
      {std::nullopt, 1, 1}, {std::nullopt, 0, 0}, {"", 1, 1},        {"  ", 0, 0},
      {"true", 0, 1},       {" TRUE\t", 0, 1},    {"1", 0, 1},       {"false", 1, 0},
      {" FALSE ", 1, 0},    {"0", 1, 0},          {"no", 1, 1},      {"yes", 0, 0},
      {"off", 1, 1},        {"2", 0, 0},          {"t r u e", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Scoping the variable to one iteration keeps each case from seeing the previous value.
    ScopedEnv env("KELTO_TEST_BOOL", c.value);
    EXPECT_EQ(envBoolAsInt("KELTO_TEST_BOOL", c.default_value), c.expected);
  }
}

TEST_F(BootstrapTest, MissingOrUnusablePasswordStopsStartUp) {
  struct Case {
    const char* name;
    std::optional<std::string> password;
    const char* message;
  };
  // Five characters is below the 6-character minimum and 65 is above the 64 maximum. The
  // control-character literal is split after \x01 because a following d, e or f would otherwise be
  // read as more hex digits of the escape.
  const Case kCases[] = {
      {"unset", std::nullopt, kPasswordMissingText},
      {"empty", "", kPasswordMissingText},
      {"five characters", "12345", kPasswordRejectedText},
      {"65 characters", std::string(65, 'a'), kPasswordRejectedText},
      {"control character", "abc\x01" "defg", kPasswordRejectedText},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetEnv(kAdminInitialPasswordEnv, c.password);
    Status started = Start();
    // After each refused start both tables are still empty: the check runs before anything is
    // written.
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), c.message);
    EXPECT_EQ(Value("SELECT COUNT(*) FROM admin_user"), "0");
    EXPECT_EQ(PeerCount(), "0");
  }
}

// Any administrator stands in for the bootstrap one: the reset command
// renames the first administrator, and a second one created under
// KELTO_ADMIN_USER would let the initial password sign in again. The
// password is then not even read, so a missing or unusable one is no error.
TEST_F(BootstrapTest, AnyAdministratorStandsInForTheBootstrapOne) {
  struct Case {
    const char* name;
    const char* admin;  // the one row of admin_user
    std::optional<std::string> password;
  };
  const Case kCases[] = {
      {"renamed, usable password",
       "INSERT INTO admin_user(username, password_hash) VALUES('renamed01', 'x')", "initial-pass1"},
      {"renamed, no password",
       "INSERT INTO admin_user(username, password_hash) VALUES('renamed01', 'x')", std::nullopt},
      {"renamed, unusable password",
       "INSERT INTO admin_user(username, password_hash) VALUES('renamed01', 'x')", "12345"},
      {"disabled under another name",
       "INSERT INTO admin_user(username, password_hash, status) VALUES('someone', 'x', 0)",
       "initial-pass1"},
  };
  // One migrated database is shared by all cases; each case replaces the single admin row before
  // starting.
  Prepare("");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM admin_user");
    Exec(c.admin);
    // The snapshot includes the id, so a delete-and-reinsert of an equal row would still show up
    // as a change.
    const std::string before = Value(
        "SELECT id || '|' || username || '|' || password_hash || '|' || status FROM admin_user");
    SetEnv(kAdminInitialPasswordEnv, c.password);
    Status started = Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_EQ(Value("SELECT COUNT(*) FROM admin_user"), "1");
    EXPECT_EQ(Value("SELECT id || '|' || username || '|' || password_hash || '|' || status "
                    "FROM admin_user"),
              before);
  }
}

TEST_F(BootstrapTest, ExistingInstallerPeerOnlyGetsTheMarker) {
  // The peer is found by the installer's name, and its old auth id, digest and sealing must
  // survive the start untouched.
  Prepare(std::string(kExistingAdmin) +
          "INSERT INTO peer(name, auth_id, secret_digest, secret_ciphertext) "
          "VALUES('bootstrap-admin-peer', 'old-auth', 'old-digest', 'old-sealed');");
  // Not needed when the peer exists.
  SetEnv(kAdminConPassEnv, std::nullopt);
  Status started = Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_THAT(Column("SELECT auth_id || '|' || secret_digest || '|' || secret_ciphertext FROM peer"),
              ElementsAre("old-auth|old-digest|old-sealed"));
  EXPECT_EQ(ConfigValue("BOOTSTRAP_PEER_SEEDED"), "true");
}

TEST_F(BootstrapTest, MissingConPassStopsStartUpWithoutAPeer) {
  Prepare(kExistingAdmin);
  // Blanks count as missing because the secret is trimmed before use.
  for (const char* blank : {"", "   "}) {
    SCOPED_TRACE(std::string("'") + blank + "'");
    SetEnv(kAdminConPassEnv, blank);
    Status started = Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().Is(kBootstrapPeerSecretMissing));
    EXPECT_EQ(started.error().message(), kConPassMissingText);
    EXPECT_EQ(PeerCount(), "0");
    EXPECT_EQ(ConfigValue("BOOTSTRAP_PEER_SEEDED"), "");
  }
}

TEST_F(BootstrapTest, SecretOfAnotherPeerIsRefused) {
  // PEER_SECRET_KEY is replaced with a known value so the test can compute the digest the
  // installer secret would get and give it to another peer in advance.
  Prepare(std::string(kExistingAdmin) +
          "UPDATE config SET value = 'known-peer-key' WHERE key = 'PEER_SECRET_KEY';"
          "INSERT INTO peer(name, auth_id, secret_digest) VALUES('someone', 'someone-auth', '" +
          HmacSHA256Hex("installer-secret-1", "known-peer-key") + "');");
  Status started = Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().Is(kBootstrapPeerSecretTaken));
  EXPECT_EQ(started.error().message(), kSecretTakenText);
  EXPECT_THAT(Column("SELECT name FROM peer"), ElementsAre("someone"));
  EXPECT_EQ(ConfigValue("BOOTSTRAP_PEER_SEEDED"), "");
}

TEST_F(BootstrapTest, FailedPeerInsertLeavesNoMarker) {
  // Another peer holds the installer's auth id: the insert fails on the
  // unique column, and the marker written in the same transaction goes too.
  Prepare(std::string(kExistingAdmin) +
          "INSERT INTO peer(name, auth_id, secret_digest) "
          "VALUES('squatter', 'bootstrap-admin-peer', 'other-digest');");
  // The returned error is only kSystemError; the SQLite constraint text reaches the log alone, so
  // the log is captured to check it.
  CaptureLog();
  Status started = Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().Is(kSystemError));
  EXPECT_THAT(Column("SELECT name FROM peer"), ElementsAre("squatter"));
  EXPECT_EQ(ConfigValue("BOOTSTRAP_PEER_SEEDED"), "");
  EXPECT_THAT(LogText(), ::testing::HasSubstr("UNIQUE constraint failed: peer.auth_id"));
}

TEST_F(BootstrapTest, PeerAndMarkerAreWrittenTogether) {
  // The marker cannot be written: the peer inserted just before it in the
  // same transaction must go as well, or the next start would find a peer
  // without a marker and an operator could not tell what happened.
  Prepare(std::string(kExistingAdmin) +
          "CREATE TRIGGER refuse_marker BEFORE UPDATE ON config "
          "WHEN NEW.key = 'BOOTSTRAP_PEER_SEEDED' BEGIN SELECT RAISE(ABORT, 'marker refused'); END;");
  CaptureLog();
  Status started = Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().Is(kSystemError));
  EXPECT_THAT(LogText(), ::testing::HasSubstr("marker refused"));
  EXPECT_EQ(PeerCount(), "0");
  EXPECT_EQ(ConfigValue("BOOTSTRAP_PEER_SEEDED"), "");

  // Once the trigger is gone, a normal start succeeds: the failed attempt left no row or marker
  // that would block seeding.
  Exec("DROP TRIGGER refuse_marker");
  ASSERT_TRUE(Start().has_value());
  EXPECT_EQ(PeerCount(), "1");
  EXPECT_EQ(ConfigValue("BOOTSTRAP_PEER_SEEDED"), "true");
}

// The marker is trimmed but compared with "true" by case, so "TRUE", "1" and "yes" read as not
// seeded.
TEST_F(BootstrapTest, MarkerMustReadExactlyTrue) {
  struct Case {
    const char* marker;
    bool seeded;
  };
  const Case kCases[] = {{"true", true}, {"  true\n", true}, {"TRUE", false},
                         {"1", false},   {"", false},        {"yes", false}};
  Prepare("");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.marker);
    Exec(std::string("UPDATE config SET value = '") + c.marker +
         "' WHERE key = 'BOOTSTRAP_PEER_SEEDED'");
    // Called directly on the database Prepare left open, without a start in between.
    Result<bool> seeded = bootstrapPeerSeeded();
    ASSERT_TRUE(seeded.has_value());
    EXPECT_EQ(*seeded, c.seeded);
  }
  // A missing marker row reads as false, not as an error.
  Exec("DELETE FROM config WHERE key = 'BOOTSTRAP_PEER_SEEDED'");
  Result<bool> missing = bootstrapPeerSeeded();
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace kelto
