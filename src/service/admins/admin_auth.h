// File: service/admins/admin_auth.h
//
// Administrator login and access tokens: HS256 JSON Web Tokens signed with
// the JWT_SECRET setting, issuer "kelto-admin", valid for 24 hours.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/account.h"
#include "model/entities.h"
#include "util/error.h"

namespace kelto {

inline constexpr FixedError kWrongPassword{"wrong password"};
inline constexpr FixedError kTokenExpired{"token expired"};
inline constexpr FixedError kAuthenticationFailed{"authentication failed"};

struct LoginResult {
  std::string token;
  bool force_password_change = false;
  // Set instead of `token` when the administrator has a second factor: the
  // challenge the second step answers (service/admins/second_factor.h).
  std::string second_factor_challenge = {};
};

// Checks the credentials of an active administrator (status 1) and issues a
// token; stamps last_login_at (a failure to stamp is logged and ignored).
// An administrator with an active second factor gets a challenge instead,
// and nothing is stamped until the second step passes.
// Username and password are compared exactly as given: trimming the username
// is the caller's step. A username without a row costs one bcrypt
// comparison too, so the answer time does not reveal which usernames exist.
// Errors: kWrongPassword (no such active user or a wrong password),
// kSystemError (storage, or JWT_SECRET missing or blank).
Result<LoginResult> Login(std::string_view username, std::string_view password);

// The token of a sign-in that has passed every check, for this row; stamps
// last_login_at. Errors: those of GenToken.
Result<LoginResult> IssueLogin(const AdminUser& admin);

// A signed token for `account` (iat = nbf = now, exp = now + 24 h).
Result<std::string> GenToken(const AccountBo& account);

// The identity a valid token carries, as the token states it. Only HS256
// under JWT_SECRET, issuer "kelto-admin", with `exp`; no leeway: expired
// from the `exp` second on, not valid before the `nbf` second. Errors:
// kTokenExpired (checked before the issuer and `nbf`),
// kAuthenticationFailed (anything else wrong with the token), kSystemError
// (JWT_SECRET missing, unreadable or blank).
Result<AccountBo> ParseToken(std::string_view token);

// The administrator's current row by id: kAdminNotFound or kSystemError.
Result<AdminUser> GetAdminForTokenValidation(int64_t id);

// A row's token_version when above 0, else 1.
int64_t EffectiveTokenVersion(const AdminUser& admin);

// The clock of this file and of the profile service: milliseconds since the
// Unix epoch. Token times, login stamps and password-change stamps read it.
using AuthClock = int64_t (*)();
int64_t AuthNowMillis();

// Replaces the clock; null restores the system clock. Tests only.
void TEST_SetAuthClock(AuthClock clock);

}  // namespace kelto
