/*
 * Handles administrator sign-in and the signed-in administrator's own profile endpoints, answering
 * each in the API envelope. Login validates the body and calls the sign-in service. It answers
 * with a bearer token or, when a second factor is enrolled, with a challenge that LoginTotp later
 * completes with a code. Each sign-in outcome goes to the audit log through AuditSignIn, whose
 * write failures are only logged. The profile handlers read the identity the token guard stored on
 * the request and pass it, or null when it is absent, to the profile service.
 */
#include "api/admin_handlers.h"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/admin_claims.h"
#include "api/dto.h"
#include "api/envelope.h"
#include "api/validate_field.h"
#include "model/account.h"
#include "service/admins/admin_auth.h"
#include "service/admins/admin_profile.h"
#include "service/admins/second_factor.h"
#include "service/audit/audit.h"
#include "util/log.h"

namespace kelto::api {

namespace {

// A sign-in's row in the audit log. A sign-in changes nothing the log could
// roll back with it: a failure to write the row is logged and the answer
// stands.
void AuditSignIn(http::Context& c, std::string_view username, bool failed,
                 nlohmann::ordered_json summary = nlohmann::ordered_json::object()) {
  // The action follows `failed`. The actor is the username as supplied, together with the
  // request's client address.
  Status audited = service::RecordAudit(
      {.action = failed ? service::kAuditSignInFailed : service::kAuditSignIn,
       .failed = failed,
       .summary = std::move(summary),
       .actor = service::AuditActor{.admin = std::string(username), .client_ip = c.ClientIP()}});
  if (!audited.has_value()) {
    LogError("audit: sign-in not recorded: {}", audited.error().message());
  }
}

// The success body shared by a one-step Login and a completed LoginTotp, so both sign-in paths
// return the same fields.
void AnswerToken(http::Context& c, const LoginResult& login) {
  Success(c, nlohmann::ordered_json{
                 {"tokenType", "Bearer"},
                 {"accessToken", login.token},
                 {"forcePasswordChange", login.force_password_change},
             });
}

}  // namespace

void Login(http::Context& c) {
  // validateField answers its own failure, so the handler only returns.
  Result<LoginDto> dto = validateField<LoginDto>(c);
  if (!dto.has_value()) return;
  // Validation made both fields present.
  Result<LoginResult> login = kelto::Login(*dto->username, *dto->pass);
  // Only kWrongPassword counts as a credentials failure: it is audited as a failed sign-in and
  // answered invalid_credentials. Any other error goes to failService with no audit row.
  const bool wrong_password = !login.has_value() && login.error().Is(kWrongPassword);
  if (!login.has_value()) {
    if (!wrong_password) return failService(c, login.error());
    AuditSignIn(c, *dto->username, /*failed=*/true);
    return FailDomain(c, "invalid_credentials", "wrong password");
  }
  // The sign-in is recorded once its second step has passed.
  if (!login->second_factor_challenge.empty()) {
    // A challenge means the password matched but a second factor is enrolled, so no token is
    // issued yet. expiresIn is in whole seconds by integer division; for example, 90500 ms gives
    // 90.
    return SecondFactorRequired(c, nlohmann::ordered_json{
                                       {"challenge", login->second_factor_challenge},
                                       {"expiresIn", kSecondFactorChallengeMillis / 1000},
                                   });
  }
  // Reached only with no error and no challenge, so this records a completed one-step sign-in.
  AuditSignIn(c, *dto->username, /*failed=*/false);
  AnswerToken(c, *login);
}

void LoginTotp(http::Context& c) {
  Result<LoginTotpDto> dto = validateField<LoginTotpDto>(c);
  if (!dto.has_value()) return;
  // The challenge's owner, filled in by CompleteSecondFactorLogin. The failure path audits only
  // when it is non-empty, so an error that leaves it empty writes no row.
  std::string username;
  Result<SecondFactorLogin> login =
      CompleteSecondFactorLogin(*dto->challenge, *dto->code, &username);
  if (!login.has_value()) {
    const Error& err = login.error();
    const bool wrong_code = err.Is(kSecondFactorInvalid);
    const bool ended = err.Is(kSecondFactorChallengeEnded);
    if (!username.empty() && (wrong_code || ended)) {
      AuditSignIn(c, username, /*failed=*/true,
                  {{"secondFactor", wrong_code ? "wrong code" : "challenge ended"}});
    }
    // A wrong code and an ended challenge each get their own domain code and carry the service's
    // message text; every other error is a service failure.
    if (wrong_code) return FailDomain(c, "second_factor_invalid", std::string(err.message()));
    if (ended) {
      return FailDomain(c, "second_factor_challenge_ended", std::string(err.message()));
    }
    return failService(c, err);
  }
  // The success row records the second factor's kind, and the username comes from the completed
  // login, not from the request body.
  AuditSignIn(c, login->username, /*failed=*/false,
              {{"secondFactor", SecondFactorKindName(login->kind)}});
  AnswerToken(c, login->login);
}

void AdminMe(http::Context& c) {
  std::optional<AccountBo> identity = adminClaimsFromContext(c);
  // A missing or mistyped claim reaches GetAdminInfo as null, and that call's error decides the
  // answer.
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
  // Both passwords go to ChangeAdminPassword; its error becomes the answer, and a success carries
  // no data.
  Status changed = ChangeAdminPassword(identity ? &*identity : nullptr, *dto->old_password,
                                       *dto->new_password);
  if (!changed.has_value()) return failService(c, changed.error());
  Success(c);
}

void AdminSecurity(http::Context& c) {
  std::optional<AccountBo> identity = adminClaimsFromContext(c);
  // Same lookup as AdminMe, but the answer carries only the forcePasswordChange flag.
  Result<AdminInfo> info = GetAdminInfo(identity ? &*identity : nullptr);
  if (!info.has_value()) return failService(c, info.error());
  Success(c, nlohmann::ordered_json{{"forcePasswordChange", info->force_password_change}});
}

void initAuthRouter(const http::RouteGroup& public_api) {
  // The sign-in routes sit on the public group because they are how a caller obtains a token in
  // the first place.
  public_api.POST("/auth/login", Login);
  public_api.POST("/auth/login/totp", LoginTotp);
}

void initAdminRouter(const http::RouteGroup& protected_api) {
  protected_api.GET("/admin/me", AdminMe);
  protected_api.POST("/admin/change-password", AdminChangePassword);
  protected_api.GET("/admin/security", AdminSecurity);
}

}  // namespace kelto::api
