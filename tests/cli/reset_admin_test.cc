/*
 * Tests the administrator reset two ways: by calling resetAdminCredentials on the database
 * AdminAuthTest provides, and by running the built binary's reset-admin command against a
 * temporary data directory. The in-process fixture counts lookups, so a test can show that the
 * password is hashed before anything is read. It compares whole rows before and after to show that
 * a failure writes nothing. The process fixture gives the binary its environment, parses the
 * credentials it prints, and reads or writes the SQLite file between runs to set up disabled,
 * versioned or second-factor rows. Two tests also run the binary as a server, so resets are
 * checked against live sign-ins and token checks.
 */
#include "cli/reset_admin.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "service/admin_test_support.h"
#include "store/store_errors.h"
#include "support/process.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// Fixed clock handed to resetAdminCredentials, so password_changed_at can be compared exactly
// rather than within a window.
constexpr int64_t kNowMs = 1700000999000;
// Long and mixed enough to be accepted by hashing, unlike the "short" password in the failure
// test.
constexpr const char* kNewPassword = "Zq3resetPassword1234567";

// ---------------------------------------------------------------------------
// resetAdminCredentials on an in-process database.

class ResetAdminCredentialsTest : public AdminAuthTest {
 protected:
  // Each call of the returned lookup bumps lookups_ and asks GetAdminUser with a condition that
  // holds for every row, so it reads whichever administrator that query finds first.
  AdminLookup FirstAdmin() {
    return [this] {
      ++lookups_;
      return GetAdminUser("1 = 1", {});
    };
  }

  // Every column of every admin row is joined with '|' and rows are joined with newlines, in id
  // order, so one string comparison shows whether anything in the table changed.
  std::string AdminRows() {
    std::vector<std::string> rows = Column(
        "SELECT id || '|' || username || '|' || password_hash || '|' || status || '|' || "
        "force_password_change || '|' || last_login_at || '|' || password_changed_at || '|' || "
        "token_version || '|' || update_time FROM admin_user ORDER BY id");
    return JoinStrings(rows, "\n");
  }

  // Starts at 0 in each test, because gtest builds a new fixture per test; it counts only lookups
  // made through FirstAdmin.
  int lookups_ = 0;
};

// With an empty table the reset creates the administrator: enabled (1), forced to change its
// password (1), never signed in (0), changed at kNowMs, token_version 1.
TEST_F(ResetAdminCredentialsTest, WithoutAnyAdministratorOneIsCreated) {
  Status reset = resetAdminCredentials(FirstAdmin(), "NewAdmin1234", kNewPassword, kNowMs);
  ASSERT_TRUE(reset.has_value()) << reset.error().message();
  EXPECT_EQ(Value("SELECT username || '|' || status || '|' || force_password_change || '|' || "
                  "last_login_at || '|' || password_changed_at || '|' || token_version "
                  "FROM admin_user"),
            "NewAdmin1234|1|1|0|" + std::to_string(kNowMs) + "|1");
  // The stored hash verifies against kNewPassword, so the password went through hashing and was
  // not kept as given.
  EXPECT_TRUE(VerifyPassword(kNewPassword, Value("SELECT password_hash FROM admin_user")));
  // One audit row from the command line, without the new credentials.
  const std::string row = Value(
      "SELECT action || '|' || admin || '|' || client_ip || '|' || target_type || '|' || "
      "target_id || '|' || summary FROM audit_log");
  // The admin column is empty and client_ip reads "command line"; target_id 1 is the row just
  // created, and the summary only marks both fields as changed.
  EXPECT_EQ(row, R"(reset_admin||command line|admin|1|{"username":"changed","password":"changed"})");
}

// Renaming an existing administrator records the name it had before the reset in target_name, with
// outcome ok.
TEST_F(ResetAdminCredentialsTest, RenewalIsAuditedUnderTheOldName) {
  AddAdmin("firstadmin", {});
  Status reset = resetAdminCredentials(FirstAdmin(), "NewAdmin1234", kNewPassword, kNowMs);
  ASSERT_TRUE(reset.has_value()) << reset.error().message();
  EXPECT_EQ(Value("SELECT action || '|' || target_name || '|' || outcome FROM audit_log"),
            "reset_admin|firstadmin|ok");
  // Counts summaries that contain either new value; "0" means neither the new username nor the new
  // password reached the audit log.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM audit_log WHERE summary LIKE '%NewAdmin1234%' OR "
                  "summary LIKE '%" + std::string(kNewPassword) + "%'"),
            "0");
}

// Each failure message starts with the step that failed and ends with its cause; after all four
// attempts the table and the audit log must be as they were.
TEST_F(ResetAdminCredentialsTest, FailuresNameTheirStepAndCause) {
  AddAdmin("firstadmin", {});
  AddAdmin("secondadmin", {});
  // Snapshot taken after both administrators exist, compared again at the end.
  const std::string before = AdminRows();

  // "short" is refused by hashing; the message is the hashing step's prefix followed by
  // kAdminPasswordRejected's own text.
  Status weak = resetAdminCredentials(FirstAdmin(), "NewAdmin1234", "short", kNowMs);
  ASSERT_FALSE(weak.has_value());
  EXPECT_EQ(weak.error().message(), std::string("не удалось захешировать пароль восстановления: ") +
                                        std::string(kAdminPasswordRejected.message()));
  // Still 0, so the rejected password stopped the reset before FirstAdmin's lookup ran.
  EXPECT_EQ(lookups_, 0) << "the password is hashed before anything is read";

  // A lookup that fails with kSystemError is not read as "no administrator": the message adds that
  // no second account is created while the database cannot be read.
  Status unreadable = resetAdminCredentials([] { return Result<AdminUser>(kSystemError); },
                                            "NewAdmin1234", kNewPassword, kNowMs);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(),
            "не удалось прочитать учётную запись администратора: база данных не ответила. "
            "Сброс не выполнен: создавать вторую учётную запись при недоступной базе нельзя: "
            "system error");

  // The new username belongs to another administrator.
  Status taken = resetAdminCredentials(FirstAdmin(), "secondadmin", kNewPassword, kNowMs);
  ASSERT_FALSE(taken.has_value());
  // Renaming the first administrator to a name another row holds fails in the update step, and the
  // cause surfaces as system error.
  EXPECT_EQ(taken.error().message(), "не удалось обновить учётную запись администратора: system error");

  // A lookup that finds nobody, while the username is taken after all.
  Status duplicate = resetAdminCredentials([] { return Result<AdminUser>(kAdminNotFound); },
                                           "firstadmin", kNewPassword, kNowMs);
  // kAdminNotFound sends the reset down the create path; inserting "firstadmin", which already
  // exists, fails in the create step.
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message(),
            "не удалось создать учётную запись администратора: system error");

  // Covers all four failures above, since the snapshot was taken before the first of them.
  EXPECT_EQ(AdminRows(), before) << "no failure writes anything";
  EXPECT_EQ(Value("SELECT COUNT(*) FROM audit_log"), "0") << "nor any audit row";
}

// ---------------------------------------------------------------------------
// The command as a process.

// The rows of admin_user read straight from the file, by id.
struct AdminRow {
  // admin_user's id; ReadAdmins keys its map by it.
  int64_t id = 0;
  std::string username;
  std::string password_hash;
  int64_t status = 0;
  int64_t force_password_change = 0;
  // Unix milliseconds, checked against NowUnixMillis taken just before and after a run.
  int64_t password_changed_at = 0;
  // Compared as exact counts to follow how each reset raises it.
  int64_t token_version = 0;
  std::string all;  // every column joined, to tell that nothing changed
};

// Runs the built binary against a fresh temporary directory per test; nothing is shared between
// tests except the binary.
class ResetAdminProcessTest : public ::testing::Test {
 protected:
  // Writes a config file (mode 0600) and an executable script (0755) at the paths the environment
  // names; the data and log directories are named but not created, so tests can check who creates
  // them.
  ResetAdminProcessTest() {
    std::string config = dir_.Join("hysteria/config.yaml");
    kelto::testing::WriteFile(config, "listen: :443\n", 0600);
    std::string hysteria = dir_.Join("hysteria/hysteria");
    kelto::testing::WriteFile(hysteria, "#!/bin/sh\n", 0755);
    env_ = {
        {"KELTO_DATA_DIR", dir_.Join("data")},
        {"KELTO_LOG_DIR", dir_.Join("log")},
        {"KELTO_HYSTERIA_CONFIG", config},
        {"KELTO_HYSTERIA_BIN", hysteria},
        {"KELTO_HYSTERIA_TRAFFIC_STATS_SECRET", "machine-secret-for-tests"},
        {"KELTO_ADMIN_USER", "bootadmin"},
        {"KELTO_ADMIN_INITIAL_PASSWORD", "initial-password-1"},
        {"KELTO_ADMIN_CON_PASS", "installer-peer-secret-1"},
    };
  }

  // What a reset printed, parsed from its standard output.
  struct Credentials {
    std::string username;
    std::string password;
  };

  // Runs `kelto-admin reset-admin`; fails the test unless it succeeds and
  // says whether it removed a second factor as expected.
  Credentials Reset(bool removes_second_factor = false) {
    // The child sees only env_ and runs with dir_ as its working directory.
    kelto::testing::ChildProcess child(KELTO_ADMIN_BIN, {"reset-admin"}, env_, dir_.path());
    // Waits up to 60 s; nullopt means still running, which fails the comparison with 0.
    std::optional<int> status = child.Wait(60s);
    EXPECT_EQ(status, 0) << child.Stdout() << child.Stderr();
    Credentials printed;
    // FullMatch needs the whole output to be exactly these lines: a 12-character username, a
    // 24-character password, and the second-factor line only when expected, so any extra or
    // missing line fails.
    EXPECT_TRUE(RE2::FullMatch(child.Stdout(),
                               "KELTO admin Login Username: ([a-zA-Z0-9]{12})\n"
                               "KELTO admin Login Password: ([a-zA-Z0-9]{24})\n" +
                                   std::string(removes_second_factor
                                                   ? "KELTO admin second factor removed: enrol "
                                                     "again from the console\n"
                                                   : ""),
                               &printed.username, &printed.password))
        << child.Stdout();
    return printed;
  }

  // The database file the binary keeps inside KELTO_DATA_DIR.
  std::string DbPath() { return dir_.Join("data/kelto-admin.db"); }

  // Opens its own read-only connection on each call, so it sees only what other processes have
  // committed; the map is ordered by id, so begin() is the lowest id, the first administrator.
  std::map<int64_t, AdminRow> ReadAdmins() {
    std::map<int64_t, AdminRow> rows;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(DbPath().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    EXPECT_EQ(rc, SQLITE_OK);
    if (rc != SQLITE_OK) return rows;
    // Waits up to 5 s for a lock held by a running server instead of failing at once with a busy
    // error.
    sqlite3_busy_timeout(db.get(), 5000);
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db.get(),
                            "SELECT id, username, password_hash, status, force_password_change, "
                            "password_changed_at, token_version, "
                            "id || '|' || username || '|' || password_hash || '|' || status || "
                            "'|' || force_password_change || '|' || last_login_at || '|' || "
                            "password_changed_at || '|' || token_version || '|' || update_time "
                            "FROM admin_user",
                            -1, &stmt, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db.get());
    // Declared after db, so it is destroyed first: the statement is finalized before the
    // connection closes.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owned(stmt, sqlite3_finalize);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      // A NULL column gives "" rather than building a string from a null pointer.
      auto text = [&](int column) {
        const unsigned char* value = sqlite3_column_text(stmt, column);
        return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : "";
      };
      AdminRow row{
          .id = sqlite3_column_int64(stmt, 0),
          .username = text(1),
          .password_hash = text(2),
          .status = sqlite3_column_int64(stmt, 3),
          .force_password_change = sqlite3_column_int64(stmt, 4),
          .password_changed_at = sqlite3_column_int64(stmt, 5),
          .token_version = sqlite3_column_int64(stmt, 6),
          .all = text(7),
      };
      // Later rows with the same id would replace earlier ones; ids are the table's keys, so each
      // row lands once.
      rows[row.id] = row;
    }
    return rows;
  }

  // The first column of the first row, as text.
  std::string Scalar(const std::string& sql) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(DbPath().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db.get());
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owned(stmt, sqlite3_finalize);
    // "<no row>" covers both a failed prepare and an empty result, and differs from "NULL", which
    // means a row whose first column is NULL.
    if (stmt == nullptr || sqlite3_step(stmt) != SQLITE_ROW) return "<no row>";
    const unsigned char* value = sqlite3_column_text(stmt, 0);
    return value != nullptr ? reinterpret_cast<const char*>(value) : "NULL";
  }

  // Opens read-write without create, so the database must already exist; sqlite3_exec runs every
  // ';'-separated statement in sql, which lets one call insert into two tables.
  void Write(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(DbPath().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    sqlite3_busy_timeout(db.get(), 5000);
    char* message = nullptr;
    int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message);
    std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
  }

  // Temporary directory for this test's data, log and config files.
  kelto::testing::TempDir dir_;
  // Environment handed to every child process; tests change entries before starting one.
  std::map<std::string, std::string> env_;
};

// Without a data directory the command exits 1 with a message but no credentials, and creates
// neither the data nor the log directory.
TEST_F(ResetAdminProcessTest, RenewsOnlyTheFirstAdministrator) {
  // The command creates no directories.
  {
    kelto::testing::ChildProcess child(KELTO_ADMIN_BIN, {"reset-admin"}, env_, dir_.path());
    EXPECT_EQ(child.Wait(60s), 1);
    EXPECT_NE(child.Stdout(), "");
    EXPECT_EQ(child.Stdout().find("KELTO admin Login"), std::string::npos) << child.Stdout();
  }
  EXPECT_FALSE(kelto::testing::Exists(dir_.Join("data")));
  EXPECT_FALSE(kelto::testing::Exists(dir_.Join("log")));
  // The directory is created here because the command does not create it itself.
  ASSERT_EQ(::mkdir(dir_.Join("data").c_str(), 0750), 0);

  // The first reset finds no administrator and creates one.
  Credentials first = Reset();
  std::map<int64_t, AdminRow> rows = ReadAdmins();
  ASSERT_FALSE(rows.empty());
  const int64_t first_id = rows.begin()->first;
  EXPECT_EQ(rows.begin()->second.username, first.username);
  // A successful reset still leaves the log directory absent.
  EXPECT_FALSE(kelto::testing::Exists(dir_.Join("log"))) << "the log file is not opened";

  // A disabled first administrator with an unset version, and a second one.
  Write("UPDATE admin_user SET status = 0, force_password_change = 0, token_version = 0 "
        "WHERE id = " + std::to_string(first_id));
  // A second administrator with token_version 7, which the reset must leave alone.
  Write("INSERT INTO admin_user (username, password_hash, status, force_password_change, "
        "token_version) VALUES ('otheradmin', 'not-a-hash', 1, 0, 7)");
  std::map<int64_t, AdminRow> before = ReadAdmins();

  // The reset's clock reading must fall between these two readings.
  int64_t started_ms = NowUnixMillis();
  Credentials second = Reset();
  int64_t finished_ms = NowUnixMillis();
  EXPECT_NE(second.username, first.username);
  EXPECT_NE(second.password, first.password);

  std::map<int64_t, AdminRow> after = ReadAdmins();
  // The lowest id is still first_id, so the reset updated the existing row and did not insert a
  // new one.
  ASSERT_EQ(after.begin()->first, first_id) << "the row keeps its id";
  const AdminRow& renewed = after.begin()->second;
  EXPECT_EQ(renewed.username, second.username);
  EXPECT_EQ(renewed.status, 1);
  EXPECT_EQ(renewed.force_password_change, 1);
  // token_version was set to 0 above; the reset counts 0 as 1 and adds one, giving 2.
  EXPECT_EQ(renewed.token_version, 2) << "0 counts as 1, then plus one";
  EXPECT_GE(renewed.password_changed_at, started_ms);
  EXPECT_LE(renewed.password_changed_at, finished_ms);
  EXPECT_TRUE(VerifyPassword(second.password, renewed.password_hash));
  // Other rows are compared on every column, joined in AdminRow::all.
  for (const auto& [id, row] : before) {
    if (id == first_id) continue;
    SCOPED_TRACE(row.username);
    ASSERT_EQ(after.count(id), 1u);
    EXPECT_EQ(after[id].all, row.all) << "other administrators stay as they are";
  }

  // One more reset raises the version from 2 to 3.
  Reset();
  EXPECT_EQ(ReadAdmins()[first_id].token_version, 3);
}

// A reset runs against the same database while a server serves it; the token issued under the
// first credentials stops working after the second reset.
TEST_F(ResetAdminProcessTest, WorksWhileTheServerRunsAndEndsEarlierTokens) {
  int port = kelto::testing::FreeLoopbackPort();
  kelto::testing::ChildProcess server(KELTO_ADMIN_BIN, {"-p", std::to_string(port)}, env_,
                                      dir_.path());
  // Waits up to 30 s for the server to accept connections; fails with its output otherwise.
  ASSERT_TRUE(kelto::testing::WaitForPort(port, 30s)) << server.Stdout() << server.Stderr();

  httplib::Client client("127.0.0.1", port);
  // Posts the sign-in body with the "pass" field; parsing with exceptions off turns a body that is
  // not JSON into a discarded value instead of throwing.
  auto login = [&](const Credentials& credentials) {
    nlohmann::json body{{"username", credentials.username}, {"pass", credentials.password}};
    auto answer = client.Post("/api/auth/login", body.dump(), "application/json");
    EXPECT_TRUE(answer);
    return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
  };
  auto me = [&](const std::string& token) {
    auto answer = client.Get("/api/admin/me", {{"Authorization", "Bearer " + token}});
    EXPECT_TRUE(answer);
    return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
  };

  Credentials first = Reset();
  nlohmann::json signed_in = login(first);
  ASSERT_EQ(signed_in["code"], 20000) << signed_in.dump();
  // The reset sets force_password_change, so the sign-in reports it.
  EXPECT_EQ(signed_in["data"]["forcePasswordChange"], true);
  std::string token = signed_in["data"]["accessToken"];
  EXPECT_EQ(me(token)["code"], 20000);

  Credentials second = Reset();
  nlohmann::json refused = me(token);
  // After the second reset the earlier token's version no longer matches, so /api/admin/me refuses
  // it with 50401.
  EXPECT_EQ(refused["code"], 50401) << refused.dump();
  EXPECT_EQ(login(first)["code"], 50000);
  nlohmann::json renewed = login(second);
  EXPECT_EQ(renewed["code"], 20000) << renewed.dump();

  // The server must still stop cleanly after the resets changed its database.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30s), 0);
}

// After the reset has renamed the first administrator, a restart with the
// installer's environment unchanged creates no second one under
// KELTO_ADMIN_USER: the initial password stays dead.
TEST_F(ResetAdminProcessTest, RestartAfterAResetCreatesNoSecondAdministrator) {
  // The name and password the installer's environment supplies in env_.
  const Credentials initial{.username = "bootadmin", .password = "initial-password-1"};
  auto login_code = [](int port, const Credentials& credentials) {
    httplib::Client client("127.0.0.1", port);
    nlohmann::json body{{"username", credentials.username}, {"pass", credentials.password}};
    auto answer = client.Post("/api/auth/login", body.dump(), "application/json");
    EXPECT_TRUE(answer);
    if (!answer) return nlohmann::json();
    return nlohmann::json::parse(answer->body, nullptr, false)["code"];
  };
  // Each call starts a new server on a new free port, runs check, then stops it with SIGTERM and
  // expects exit status 0.
  auto serve = [&](const std::function<void(int port)>& check) {
    int port = kelto::testing::FreeLoopbackPort();
    kelto::testing::ChildProcess server(KELTO_ADMIN_BIN, {"-p", std::to_string(port)}, env_,
                                        dir_.path());
    ASSERT_TRUE(kelto::testing::WaitForPort(port, 30s)) << server.Stdout() << server.Stderr();
    check(port);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(30s), 0) << server.Stdout() << server.Stderr();
  };

  // The first start creates bootadmin from the environment, and its initial password signs in.
  serve([&](int port) { EXPECT_EQ(login_code(port, initial), 20000); });
  // Renames the administrator, so KELTO_ADMIN_USER no longer names any row.
  Credentials renewed = Reset();
  serve([&](int port) {
    // The second start has left the table at one row.
    EXPECT_EQ(ReadAdmins().size(), 1u);
    EXPECT_EQ(login_code(port, initial), 50000);
    EXPECT_EQ(login_code(port, renewed), 20000);
  });
  std::map<int64_t, AdminRow> admins = ReadAdmins();
  ASSERT_EQ(admins.size(), 1u);
  EXPECT_EQ(admins.begin()->second.username, renewed.username);
}

// A reset removes an enrolled second factor and its recovery codes, and says so only when there
// was something to remove.
TEST_F(ResetAdminProcessTest, RemovesTheSecondFactorAndSaysSo) {
  ASSERT_EQ(::mkdir(dir_.Join("data").c_str(), 0750), 0);
  Reset();
  const int64_t id = ReadAdmins().begin()->first;
  // Both inserts run in one Write, giving the first administrator an active second factor and one
  // recovery code.
  Write("INSERT INTO admin_second_factor(admin_id, state, key_ciphertext, last_step) VALUES(" +
        std::to_string(id) + ", 'active', 'v1:sealed', 5);"
        "INSERT INTO admin_recovery_code(admin_id, code_hash) VALUES(" + std::to_string(id) +
        ", 'salt$hash')");

  Reset(/*removes_second_factor=*/true);
  // "removed|" shows the state was set to removed and key_ciphertext to an empty string: a NULL
  // there would make the whole concatenation NULL and Scalar would return "NULL".
  EXPECT_EQ(Scalar("SELECT group_concat(state || '|' || key_ciphertext) FROM admin_second_factor"),
            "removed|");
  // Every recovery code row is deleted.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM admin_recovery_code"), "0");
  // A second reset has nothing more to remove and says nothing of it.
  Reset();
}

}  // namespace
}  // namespace kelto
