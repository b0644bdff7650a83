/*
 * Serves the signed-in administrator's TOTP second factor. Each handler takes the claims from the
 * context and passes them, or null when they are absent, to the second-factor service, then
 * answers in the envelope. Confirm and disable bind and validate their body first, while the other
 * three read none. Errors that match a known refusal become FailDomain items through
 * FailSecondFactor; status and notice dismissal send every error to failService.
 */
#include "api/second_factor_handlers.h"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/admin_claims.h"
#include "api/dto.h"
#include "api/envelope.h"
#include "api/validate_field.h"
#include "model/account.h"
#include "service/admins/second_factor.h"

namespace kelto::api {
namespace {

// Each refusal of this file with its item code; anything else is Fail with
// the error's text.
void FailSecondFactor(http::Context& c, const Error& err) {
  struct Refusal {
    const FixedError* error;
    const char* code;
  };
  // Static, so the table is built on the first call; the loop stops at the first entry the error
  // matches.
  static const Refusal kRefusals[] = {
      {&kSecondFactorEnabled, "second_factor_enabled"},
      {&kSecondFactorNotPending, "second_factor_not_pending"},
      {&kSecondFactorNotEnabled, "second_factor_not_enabled"},
      {&kSecondFactorInvalid, "second_factor_invalid"},
      {&kWrongPassword, "invalid_credentials"},
  };
  for (const Refusal& refusal : kRefusals) {
    // The item keeps the error's own message and adds the stable code, so the console can match
    // the code while showing the text.
    if (err.Is(*refusal.error)) return FailDomain(c, refusal.code, std::string(err.message()));
  }
  failService(c, err);
}

}  // namespace

void AdminTotpStatus(http::Context& c) {
  std::optional<AccountBo> identity = adminClaimsFromContext(c);
  // A missing claim is passed on as null rather than refused here; what null yields is left to the
  // service.
  Result<SecondFactorStatus> status = GetSecondFactorStatus(identity ? &*identity : nullptr);
  // Errors from a status read go to failService directly, because none of the refusals is mapped
  // for this route.
  if (!status.has_value()) return failService(c, status.error());
  Success(c, nlohmann::ordered_json{
                 {"enabled", status->enabled},
                 {"pending", status->pending},
                 {"recoveryCodesLeft", status->recovery_codes_left},
                 {"removedByReset", status->removed_by_reset},
             });
}

void AdminTotpEnrol(http::Context& c) {
  std::optional<AccountBo> identity = adminClaimsFromContext(c);
  Result<TotpEnrolment> enrolment = StartTotpEnrolment(identity ? &*identity : nullptr);
  if (!enrolment.has_value()) return FailSecondFactor(c, enrolment.error());
  Success(c, nlohmann::ordered_json{
                 {"secret", enrolment->secret},
                 {"otpauthUrl", enrolment->otpauth_url},
             });
}

void AdminTotpConfirm(http::Context& c) {
  Result<AdminTotpConfirmDto> dto = validateField<AdminTotpConfirmDto>(c);
  // validateField has already written the 50001 answer, so returning here writes nothing more.
  if (!dto.has_value()) return;
  std::optional<AccountBo> identity = adminClaimsFromContext(c);
  Result<std::vector<std::string>> codes =
      ConfirmTotpEnrolment(identity ? &*identity : nullptr, *dto->code);
  if (!codes.has_value()) return FailSecondFactor(c, codes.error());
  Success(c, nlohmann::ordered_json{{"recoveryCodes", *codes}});
}

void AdminTotpDisable(http::Context& c) {
  Result<AdminTotpDisableDto> dto = validateField<AdminTotpDisableDto>(c);
  if (!dto.has_value()) return;
  std::optional<AccountBo> identity = adminClaimsFromContext(c);
  Status disabled =
      DisableSecondFactor(identity ? &*identity : nullptr, *dto->password, *dto->code);
  if (!disabled.has_value()) return FailSecondFactor(c, disabled.error());
  Success(c);
}

void AdminTotpDismissNotice(http::Context& c) {
  std::optional<AccountBo> identity = adminClaimsFromContext(c);
  Status dismissed = DismissSecondFactorNotice(identity ? &*identity : nullptr);
  if (!dismissed.has_value()) return failService(c, dismissed.error());
  Success(c);
}

void initSecondFactorRouter(const http::RouteGroup& protected_api) {
  // Paths are relative to the protected group, so they sit under /api behind its token and role
  // guards.
  protected_api.GET("/admin/totp", AdminTotpStatus);
  protected_api.POST("/admin/totp/enrol", AdminTotpEnrol);
  protected_api.POST("/admin/totp/confirm", AdminTotpConfirm);
  protected_api.POST("/admin/totp/disable", AdminTotpDisable);
  protected_api.POST("/admin/totp/notice/dismiss", AdminTotpDismissNotice);
}

}  // namespace kelto::api
