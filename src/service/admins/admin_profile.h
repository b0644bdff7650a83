// File: service/admins/admin_profile.h
//
// The signed-in administrator's own account: who it is, whether it must
// change its password, and the password change. The caller passes the
// identity the token guard established (null when there is none); the
// administrator's row is read fresh at every call.
//
//   Result<AdminInfo> info = GetAdminInfo(identity);
//   if (!info) return failService(c, info.error());
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/account.h"
#include "util/error.h"

namespace kelto {

inline constexpr FixedError kUnauthorized{"unauthorized"};
inline constexpr FixedError kAccountDisabled{"this account has been disabled"};

struct AdminInfo {
  int64_t id = 0;
  std::string username;
  std::vector<std::string> roles;
  bool force_password_change = false;
};

// The identity's id, username and roles as the token carries them, and the
// row's current force_password_change flag. Errors: kUnauthorized (no
// identity), kAdminNotFound ("wrong password"), kSystemError,
// kAccountDisabled (status 0).
Result<AdminInfo> GetAdminInfo(const AccountBo* identity);

// Replaces the password after checking the old one, clears the
// force-password-change flag, stamps password_changed_at and raises the token
// version, which ends every token issued before (the caller's included).
// Passwords are used exactly as given. Errors: those of GetAdminInfo,
// kWrongPassword (old password does not match; nothing is written),
// kSystemError (also for a row without a password hash), the password rule's
// error of HashPassword.
Status ChangeAdminPassword(const AccountBo* identity, std::string_view old_password,
                           std::string_view new_password);

}  // namespace kelto
