/*
 * Tests the administrator profile service. GetAdminInfo joins the identity decoded from a token
 * with the stored row, and ChangeAdminPassword checks the old password, stores a new hash and
 * raises the token version. The fixture pins the clock and adds one administrator with a stored
 * version of 0 and a forced password change. It also builds an identity whose username differs
 * from the row. Snapshot joins every column a password change writes, so a refusal can be shown to
 * leave the row untouched.
 */
#include "service/admins/admin_profile.h"

#include <string>

#include <gtest/gtest.h>

#include "service/admin_test_support.h"
#include "store/store_errors.h"
#include "util/crypto.h"

namespace kelto {
namespace {

// The pinned clock; a successful change writes it to password_changed_at.
constexpr int64_t kNowMs = 1700000123456;
constexpr const char* kNewPassword = "brand new pass 7";

class AdminProfileTest : public AdminAuthTest {
 protected:
  void SetUp() override {
    AdminAuthTest::SetUp();
    SetNowMs(kNowMs);
    // Version 0 lets the change show 0 counting as 1 before the increment.
    admin_id_ = AddAdmin("rootadmin", {.force_password_change = 1, .token_version = 0});
    // The token may name the account differently from the row (a username
    // changed by a credential reset after login); the profile shows the token's.
    identity_ = AccountBo{.Id = admin_id_, .Username = "name-in-token", .Roles = {"admin"},
                          .Deleted = 0, .TokenVersion = 1};
  }

  // The columns a password change writes, as one text.
  std::string Snapshot() {
    // Columns joined by '|' so one string comparison covers all five.
    return Value("SELECT password_hash || '|' || force_password_change || '|' || "
                 "password_changed_at || '|' || token_version || '|' || update_time "
                 "FROM admin_user WHERE id = " +
                 std::to_string(admin_id_));
  }

  int64_t admin_id_ = 0;
  AccountBo identity_;
};

TEST_F(AdminProfileTest, InfoTakesTheIdentityFromTheTokenAndTheFlagFromTheRow) {
  Result<AdminInfo> info = GetAdminInfo(&identity_);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->id, admin_id_);
  EXPECT_EQ(info->username, "name-in-token");
  EXPECT_EQ(info->roles, std::vector<std::string>{"admin"});
  EXPECT_TRUE(info->force_password_change);

  Exec("UPDATE admin_user SET force_password_change = 0");
  info = GetAdminInfo(&identity_);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->force_password_change) << "the flag is read fresh";
}

TEST_F(AdminProfileTest, InfoRefusals) {
  // A null identity stands for no authenticated caller.
  EXPECT_TRUE(FailedWith(GetAdminInfo(nullptr), kUnauthorized));

  AccountBo ghost = identity_;
  // An id with no row, 100 above the real one.
  ghost.Id = admin_id_ + 100;
  EXPECT_TRUE(FailedWith(GetAdminInfo(&ghost), kAdminNotFound));

  Exec("UPDATE admin_user SET status = 0");
  Result<AdminInfo> disabled = GetAdminInfo(&identity_);
  ASSERT_FALSE(disabled.has_value());
  EXPECT_TRUE(disabled.error().Is(kAccountDisabled));
  // A disabled account is refused with a fixed message.
  EXPECT_EQ(disabled.error().message(), "this account has been disabled");

  Exec("DROP TABLE admin_user");
  // With the table gone, the lookup fails in storage and reads as a system error.
  EXPECT_TRUE(FailedWith(GetAdminInfo(&identity_), kSystemError));
}

TEST_F(AdminProfileTest, WrongOldPasswordWritesNothing) {
  // Taken before the call, so any write by a refused change would show as a difference.
  std::string before = Snapshot();
  Status changed = ChangeAdminPassword(&identity_, "not the old one", kNewPassword);
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().Is(kWrongPassword));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(AdminProfileTest, ChangeReplacesTheHashClearsTheFlagAndEndsOldTokens) {
  Status changed = ChangeAdminPassword(&identity_, kPassword, kNewPassword);
  ASSERT_TRUE(changed.has_value()) << changed.error().message();

  EXPECT_EQ(AdminColumn(admin_id_, "force_password_change"), "0");
  EXPECT_EQ(AdminColumn(admin_id_, "password_changed_at"), std::to_string(kNowMs));
  EXPECT_EQ(AdminColumn(admin_id_, "token_version"), "2") << "0 counts as 1, then plus one";
  std::string hash = AdminColumn(admin_id_, "password_hash");
  EXPECT_TRUE(VerifyPassword(kNewPassword, hash));
  // bcrypt salts each hash, so the new hash differs from the shared fixture hash.
  EXPECT_NE(hash, PasswordHash());

  Result<AdminInfo> info = GetAdminInfo(&identity_);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->force_password_change);

  // The same password again is hashed anew and still raises the version.
  ASSERT_TRUE(ChangeAdminPassword(&identity_, kNewPassword, kNewPassword).has_value());
  // 2 + 1 = 3.
  EXPECT_EQ(AdminColumn(admin_id_, "token_version"), "3");
  EXPECT_NE(AdminColumn(admin_id_, "password_hash"), hash);
}

TEST_F(AdminProfileTest, ChangeRefusals) {
  EXPECT_TRUE(FailedWith(ChangeAdminPassword(nullptr, kPassword, kNewPassword), kUnauthorized));

  // A new password the rule refuses (normally stopped by request validation).
  std::string before = Snapshot();
  // A tab in the new password is refused before anything is written.
  Status weak = ChangeAdminPassword(&identity_, kPassword, "tab\there");
  ASSERT_FALSE(weak.has_value());
  EXPECT_TRUE(weak.error().Is(kAdminPasswordRejected));
  EXPECT_EQ(Snapshot(), before);

  // An empty stored hash cannot be checked; that is a system error, not a wrong old password.
  Exec("UPDATE admin_user SET password_hash = ''");
  EXPECT_TRUE(FailedWith(ChangeAdminPassword(&identity_, kPassword, kNewPassword), kSystemError));

  // The hash is still empty here, yet the refusal is account disabled, so the status is checked
  // before the stored hash.
  Exec("UPDATE admin_user SET status = 0");
  EXPECT_TRUE(FailedWith(ChangeAdminPassword(&identity_, kPassword, kNewPassword),
                         kAccountDisabled));
}

}  // namespace
}  // namespace kelto
