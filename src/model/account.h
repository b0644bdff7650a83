// File: model/account.h
//
// The administrator identity carried in an access token and handed to the
// handlers as the request-context value "adminClaims".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelto {

struct AccountBo {
  int64_t Id = 0;
  std::string Username;
  std::vector<std::string> Roles;  // always {"admin"}
  int64_t Deleted = 0;
  int64_t TokenVersion = 1;
};

inline constexpr const char* kAdminClaimsKey = "adminClaims";

}  // namespace kelto
