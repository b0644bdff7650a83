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

namespace kelto::api {

void Login(http::Context& c) {
  Result<LoginDto> dto = validateField<LoginDto>(c);
  if (!dto.has_value()) return;
  // Validation made both fields present.
  Result<LoginResult> login = kelto::Login(*dto->username, *dto->pass);
  if (!login.has_value()) {
    if (login.error().Is(kWrongPassword)) {
      return FailDomain(c, "invalid_credentials", "wrong password");
    }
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
