#include "api/admin_handlers.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/admin_claims.h"
#include "api/dto.h"
#include "api/envelope.h"
#include "api/validate_field.h"
#include "model/account.h"
#include "service/admins/admin_auth.h"
#include "service/admins/admin_profile.h"
#include "service/audit/audit.h"
#include "util/log.h"

namespace kelto::api {

void Login(http::Context& c) {
  Result<LoginDto> dto = validateField<LoginDto>(c);
  if (!dto.has_value()) return;
  // Validation made both fields present.
  Result<LoginResult> login = kelto::Login(*dto->username, *dto->pass);
  const bool wrong_password = !login.has_value() && login.error().Is(kWrongPassword);
  if (login.has_value() || wrong_password) {
    // A sign-in changes nothing the log could roll back with it: a failure to
    // write the row is logged and the answer stands.
    Status audited = service::RecordAudit(
        {.action = wrong_password ? service::kAuditSignInFailed : service::kAuditSignIn,
         .failed = wrong_password,
         .actor = service::AuditActor{.admin = *dto->username, .client_ip = c.ClientIP()}});
    if (!audited.has_value()) {
      LogError("audit: sign-in not recorded: {}", audited.error().message());
    }
  }
  if (!login.has_value()) {
    if (wrong_password) return FailDomain(c, "invalid_credentials", "wrong password");
    return failService(c, login.error());
  }
  Success(c, nlohmann::ordered_json{
                 {"tokenType", "Bearer"},
                 {"accessToken", login->token},
                 {"forcePasswordChange", login->force_password_change},
             });
}

void AdminMe(http::Context& c) {
  std::optional<AccountBo> identity = adminClaimsFromContext(c);
  Result<AdminInfo> info = GetAdminInfo(identity ? &*identity : nullptr);
  if (!info.has_value()) return failService(c, info.error());
  Success(c, nlohmann::ordered_json{
                 {"id", info->id},
                 {"username", info->username},
                 {"roles", info->roles},
                 {"forcePasswordChange", info->force_password_change},
             });
}

void AdminChangePassword(http::Context& c) {
  Result<AdminChangePasswordDto> dto = validateField<AdminChangePasswordDto>(c);
  if (!dto.has_value()) return;
  std::optional<AccountBo> identity = adminClaimsFromContext(c);
  Status changed = ChangeAdminPassword(identity ? &*identity : nullptr, *dto->old_password,
                                       *dto->new_password);
  if (!changed.has_value()) return failService(c, changed.error());
  Success(c);
}

void AdminSecurity(http::Context& c) {
  std::optional<AccountBo> identity = adminClaimsFromContext(c);
  Result<AdminInfo> info = GetAdminInfo(identity ? &*identity : nullptr);
  if (!info.has_value()) return failService(c, info.error());
  Success(c, nlohmann::ordered_json{{"forcePasswordChange", info->force_password_change}});
}

void initAuthRouter(const http::RouteGroup& public_api) { public_api.POST("/auth/login", Login); }

void initAdminRouter(const http::RouteGroup& protected_api) {
  protected_api.GET("/admin/me", AdminMe);
  protected_api.POST("/admin/change-password", AdminChangePassword);
  protected_api.GET("/admin/security", AdminSecurity);
}

}  // namespace kelto::api
