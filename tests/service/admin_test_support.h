// Shared fixture of the administrator account tests: a migrated database, a
// controllable clock for the token and login times, and administrators made
// with one bcrypt hash computed once per test binary.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "model/entities.h"
#include "service/admins/admin_auth.h"
#include "store/admin_store.h"
#include "store/store_fixture.h"
#include "util/crypto.h"

namespace kelto {

inline constexpr const char* kPassword = "correct horse 42";

// bcrypt of kPassword.
inline const std::string& PasswordHash() {
  static const std::string hash = [] {
    Result<std::string> hashed = HashPassword(kPassword);
    return hashed.has_value() ? *hashed : std::string();
  }();
  return hash;
}

// "" on success, else the error's text.
template <typename T>
std::string ResultText(const Result<T>& result) {
  return result.has_value() ? "" : result.error().message();
}

// True when `result` failed with `fixed`.
template <typename T>
bool FailedWith(const Result<T>& result, const FixedError& fixed) {
  return !result.has_value() && result.error().Is(fixed);
}

class AdminAuthTest : public StoreTest {
 protected:
  struct AdminOptions {
    int64_t status = 1;
    int64_t force_password_change = 0;
    int64_t token_version = 1;
  };

  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_FALSE(PasswordHash().empty());
  }

  void TearDown() override {
    TEST_SetAuthClock(nullptr);
    StoreTest::TearDown();
  }

  // Makes the auth clock read `now_ms` until the test ends.
  static void SetNowMs(int64_t now_ms) {
    now_ms_.store(now_ms);
    TEST_SetAuthClock([] { return now_ms_.load(); });
  }

  // Inserts an administrator whose password is kPassword; its id.
  int64_t AddAdmin(const std::string& username, AdminOptions options) {
    AdminUser admin;
    admin.Username = username;
    admin.PasswordHash = PasswordHash();
    admin.Status = options.status;
    admin.ForcePasswordChange = options.force_password_change;
    admin.TokenVersion = options.token_version;
    Result<int64_t> id = SaveAdminUser(admin);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }

  std::string AdminColumn(int64_t id, const std::string& column) {
    return Value("SELECT " + column + " FROM admin_user WHERE id = " + std::to_string(id));
  }

  static inline std::atomic<int64_t> now_ms_{0};
};

}  // namespace kelto
