/*
 * Checks the admin_user storage functions against a real store. It covers how saves fill defaults,
 * lookups by a caller-supplied SQL condition with bound arguments, the named lookups built on
 * them, column-map updates that stamp update_time, and credential replacement that bumps
 * token_version. Each test builds admins through AddAdmin and reads columns back with AdminValue,
 * often joining several columns with '|' into one comparable string. Storage failures surface as
 * kSystemError with the database message in the log captured by CaptureLog. A missing user is
 * instead kAdminNotFound, which IsNotFound recognises.
 */
#include "store/admin_store.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store_errors.h"
#include "store/store_fixture.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class AdminStoreTest : public StoreTest {
 protected:
  // The hash is derived from the username, so later checks can tell which admin's hash a row
  // holds. It returns 0 if the save fails.
  int64_t AddAdmin(const std::string& username, int64_t status = 1) {
    AdminUser admin;
    admin.Username = username;
    admin.PasswordHash = "hash-of-" + username;
    admin.Status = status;
    Result<int64_t> id = SaveAdminUser(admin);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }

  std::string AdminValue(const std::string& column, int64_t id) {
    // The column argument is spliced into the SQL text, so callers may pass whole expressions such
    // as '|' concatenations.
    return Value("SELECT " + column + " FROM admin_user WHERE id = " + std::to_string(id));
  }
};

TEST_F(AdminStoreTest, SaveAdminUserLeavesAbsentFieldsToTheDefaults) {
  AdminUser admin;
  admin.Username = "firstadmin";
  Result<int64_t> id = SaveAdminUser(admin);
  ASSERT_TRUE(id.has_value());
  // The leading empty field is the unset password hash. After it come the defaults: status 1,
  // force_password_change 0, last_login_at 0, password_changed_at 0 and token_version 1.
  EXPECT_EQ(AdminValue("password_hash || '|' || status || '|' || force_password_change || '|' || "
                       "last_login_at || '|' || password_changed_at || '|' || token_version",
                       *id),
            "|1|0|0|0|1");
  EXPECT_THAT(AdminValue("create_time", *id), MatchesRegex(kTimestampRegex));

  // Capturing starts just before the duplicate save so the log holds only its failure.
  CaptureLog();
  Result<int64_t> again = SaveAdminUser(admin);
  ASSERT_FALSE(again.has_value());
  // A duplicate username is not given its own error. It comes back as kSystemError, and the
  // database's unique-constraint text goes to the log.
  EXPECT_TRUE(again.error().Is(kSystemError));
  EXPECT_THAT(LogText(), HasSubstr("UNIQUE constraint failed: admin_user.username"));
}

TEST_F(AdminStoreTest, GetAdminUserByTheCallersConditions) {
  int64_t blocked = AddAdmin("blocked1", 0);
  int64_t active = AddAdmin("active01");

  struct Case {
    const char* name;
    const char* condition;
    std::vector<SqlValue> args;
    std::optional<int64_t> expected_id;  // nullopt: kAdminNotFound
  };
  // Each condition is SQL text with ? placeholders filled from args. "1 = 1" matches every row,
  // and the expected result is blocked, the lowest id. In the last case the quote characters are
  // matched literally, so no row is found.
  const Case kCases[] = {
      {"login finds an active user", "username = ? and status = 1", {"active01"}, active},
      {"login skips a blocked user", "username = ? and status = 1", {"blocked1"}, std::nullopt},
      {"bootstrap finds any status", "username = ?", {"blocked1"}, blocked},
      {"by id", "id = ?", {active}, active},
      {"lowest id", "1 = 1", {}, blocked},
      {"unknown name", "username = ?", {"nobody"}, std::nullopt},
      {"quoted value stays a value", "username = ?", {"x' OR '1'='1"}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<AdminUser> admin = GetAdminUser(c.condition, c.args);
    if (!c.expected_id.has_value()) {
      ASSERT_FALSE(admin.has_value());
      EXPECT_TRUE(admin.error().Is(kAdminNotFound));
      // The admin not-found error is distinct from the peer one, yet IsNotFound still accepts it.
      EXPECT_FALSE(admin.error().Is(kPeerNotFound));
      EXPECT_TRUE(IsNotFound(admin.error()));
      continue;
    }
    ASSERT_TRUE(admin.has_value()) << admin.error().message();
    EXPECT_EQ(admin->Id, c.expected_id);
  }

  Result<AdminUser> full = GetAdminUser("id = ?", {active});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->Username, "active01");
  EXPECT_EQ(full->PasswordHash, "hash-of-active01");
  EXPECT_EQ(full->Status, 1);
  EXPECT_EQ(full->TokenVersion, 1);
  EXPECT_TRUE(full->UpdateTime.has_value());
}

TEST_F(AdminStoreTest, GetAdminUserReportsStorageFailures) {
  // Dropping the table forces a storage error. It must not look like "not found", so callers can
  // tell a missing admin from broken storage.
  Exec("DROP TABLE admin_user");
  CaptureLog();
  Result<AdminUser> admin = GetAdminUser("1 = 1", {});
  ASSERT_FALSE(admin.has_value());
  EXPECT_TRUE(admin.error().Is(kSystemError));
  EXPECT_FALSE(IsNotFound(admin.error()));
  EXPECT_THAT(LogText(), HasSubstr("no such table: admin_user"));
}

TEST_F(AdminStoreTest, UpdateAdminUserWritesColumnsAndUpdateTime) {
  int64_t first = AddAdmin("firstadm");
  int64_t other = AddAdmin("otheradm");
  // Every update_time is set to a fixed old value so any new stamp can be detected.
  Exec("UPDATE admin_user SET update_time = '2000-01-01 00:00:00'");

  ColumnValues none;
  // An empty column map writes nothing, not even update_time.
  ASSERT_TRUE(UpdateAdminUser({first}, none));
  EXPECT_EQ(AdminValue("update_time", first), "2000-01-01 00:00:00");

  // Expr sets the column from an SQL expression with its own bound arguments. Here token_version
  // goes from 1 to 2.
  ColumnValues columns = {
      {"last_login_at", int64_t{1700000000000}},
      {"token_version", ColumnValue::Expr("token_version + ?", {1})},
  };
  // Id 4242 does not exist, yet the update succeeds for the ids that do. The other admin stays
  // untouched.
  ASSERT_TRUE(UpdateAdminUser({first, 4242}, columns));
  // The update_time entry is added to the caller's own map, so that change is visible after the
  // call.
  EXPECT_TRUE(columns.contains("update_time"));
  EXPECT_EQ(AdminValue("last_login_at || '|' || token_version", first), "1700000000000|2");
  EXPECT_THAT(AdminValue("update_time", first), MatchesRegex(kTimestampRegex));
  EXPECT_NE(AdminValue("update_time", first), "2000-01-01 00:00:00");
  EXPECT_EQ(AdminValue("token_version || '|' || update_time", other), "1|2000-01-01 00:00:00");

  CaptureLog();
  // A key that is not a bare column name is refused as an unknown column. The check on the next
  // lines shows that no column was changed.
  ColumnValues bad = {{"password_hash = '', status", 0}};
  Status refused = UpdateAdminUser({first}, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kSystemError));
  EXPECT_THAT(LogText(), HasSubstr("unknown column"));
  EXPECT_EQ(AdminValue("password_hash || '|' || status", first), "hash-of-firstadm|1");
}

TEST_F(AdminStoreTest, NamedLookupsFindTheirAdministrator) {
  int64_t blocked = AddAdmin("blocked1", 0);
  int64_t active = AddAdmin("active01");

  EXPECT_EQ(GetAdminUserById(active).value_or(AdminUser{}).Username, "active01");
  EXPECT_EQ(GetActiveAdminUserByUsername("active01").value_or(AdminUser{}).Id, active);
  // The first-admin lookup returns the lowest id whatever its status.
  EXPECT_EQ(GetFirstAdminUser().value_or(AdminUser{}).Id, blocked);  // whatever its status

  // Not found: a blocked user for the login lookup, an unknown id, and a
  // quoted name that stays a value.
  for (Result<AdminUser> missing : {GetActiveAdminUserByUsername("blocked1"), GetAdminUserById(4242),
                                    GetActiveAdminUserByUsername("x' OR '1'='1")}) {
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().Is(kAdminNotFound));
  }
}

TEST_F(AdminStoreTest, ReplaceAdminCredentialsEndsEveryEarlierToken) {
  int64_t first = AddAdmin("firstadm");
  int64_t other = AddAdmin("otheradm");
  // An unset (0) version counts as 1, so the next one is 2.
  Exec("UPDATE admin_user SET token_version = 0 WHERE id = " + std::to_string(first));
  Exec("UPDATE admin_user SET token_version = 7, status = 0 WHERE id = " + std::to_string(other));

  // A nullopt username and status leave those columns as they were. The password fields are always
  // replaced.
  ASSERT_TRUE(ReplaceAdminCredentials(first, AdminCredentialChange{.password_hash = "new-hash",
                                                                   .force_password_change = 0,
                                                                   .password_changed_at = 1700,
                                                                   .username = std::nullopt,
                                                                   .status = std::nullopt}));
  EXPECT_EQ(AdminValue("username || '|' || password_hash || '|' || force_password_change || '|' || "
                       "password_changed_at || '|' || token_version || '|' || status",
                       first),
            "firstadm|new-hash|0|1700|2|1");
  // Only the target admin's token_version moves.
  EXPECT_EQ(AdminValue("token_version", other), "7");

  // Starting from version 7 and status 0, this change must give version 8 and status 1 along with
  // the new username.
  ASSERT_TRUE(ReplaceAdminCredentials(other, AdminCredentialChange{.password_hash = "reset-hash",
                                                                   .force_password_change = 1,
                                                                   .password_changed_at = 1800,
                                                                   .username = "renamed1",
                                                                   .status = 1}));
  EXPECT_EQ(AdminValue("username || '|' || password_hash || '|' || force_password_change || '|' || "
                       "password_changed_at || '|' || token_version || '|' || status",
                       other),
            "renamed1|reset-hash|1|1800|8|1");

  // The login stamp writes last_login_at for the given admin only.
  ASSERT_TRUE(StampAdminLogin(first, 1900));
  EXPECT_EQ(AdminValue("last_login_at", first), "1900");
  EXPECT_EQ(AdminValue("last_login_at", other), "0");
}

}  // namespace
}  // namespace kelto
