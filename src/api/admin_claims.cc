/*
 * Returns a copy of the AccountBo the token guard stored on the request under kAdminClaimsKey, or
 * nullopt when there is none or it has another type.
 */
#include "api/admin_claims.h"

#include <any>
#include <string>

namespace kelto::api {

std::optional<AccountBo> adminClaimsFromContext(const http::Context& c) {
  const std::any* value = c.Get(kAdminClaimsKey);
  if (value == nullptr) return std::nullopt;
  const AccountBo* account = std::any_cast<AccountBo>(value);
  if (account == nullptr) return std::nullopt;
  return *account;
}

}  // namespace kelto::api
