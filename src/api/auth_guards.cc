#include "api/auth_guards.h"

#include <algorithm>
#include <any>
#include <optional>
#include <string_view>

#include "api/envelope.h"
#include "model/account.h"
#include "service/admins/admin_auth.h"

namespace kelto::api {

std::string tokenErrorCode(const Error& err) {
  return err.Is(kTokenExpired) ? "session_expired" : "token_invalid";
}

namespace {

// The token of the Authorization header, its signature and times checked;
// answers the rejection and returns nothing when there is none or it fails.
std::optional<AccountBo> BearerClaims(http::Context& c) {
  const std::string header = c.request().get_header_value("Authorization");
  if (header.empty()) {
    FailUnauthorized(c, "unauthorized", "unauthorized");
    return std::nullopt;
  }

  // The scheme word and the token, split at the first blank.
  const size_t blank = header.find(' ');
  if (blank == std::string::npos || std::string_view(header).substr(0, blank) != "Bearer") {
    FailUnauthorized(c, "token_invalid", "authentication failed");
    return std::nullopt;
  }

  Result<AccountBo> claims = ParseToken(std::string_view(header).substr(blank + 1));
  if (!claims.has_value()) {
    FailUnauthorized(c, tokenErrorCode(claims.error()), claims.error().message());
    return std::nullopt;
  }
  return *std::move(claims);
}

}  // namespace

void BearerTokenHeaderGuard(http::Context& c) {
  if (BearerClaims(c)) c.Next();
}

void JWTHandler(http::Context& c) {
  std::optional<AccountBo> claims = BearerClaims(c);
  if (!claims) return;

  Result<AdminUser> admin = GetAdminForTokenValidation(claims->Id);
  if (!admin.has_value()) return failService(c, admin.error());
  if (admin->Status.has_value() && *admin->Status != 1) {
    return FailUnauthorized(c, "account_disabled", "this account has been disabled");
  }
  // A password change raises the row's version and so ends older sessions.
  if (EffectiveTokenVersion(*admin) != claims->TokenVersion) {
    return FailUnauthorized(c, "session_expired", "authentication failed");
  }

  c.Set(kAdminClaimsKey, *std::move(claims));
  c.Next();
}

void AdminHandler(http::Context& c) {
  const std::any* value = c.Get(kAdminClaimsKey);
  if (value == nullptr) return FailUnauthorized(c, "unauthorized", "unauthorized");
  const AccountBo* account = std::any_cast<AccountBo>(value);
  if (account == nullptr) return FailUnauthorized(c, "token_invalid", "authentication failed");
  if (std::find(account->Roles.begin(), account->Roles.end(), "admin") == account->Roles.end()) {
    return FailForbidden(c, "permission denied");
  }
  c.Next();
}

}  // namespace kelto::api
